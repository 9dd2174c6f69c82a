# Run by "cmake --install": writes the polkit action and the desktop entry
# with the program's path under the prefix of this installation (which
# --prefix may change after configuring), then installs them.
# Also the autostart entry that runs "vzmsg notify" in every desktop
# session: the service runs as its own account, which may not reach a
# user's desktop, so the session shows the service's boxes itself.
# In: VZ_PACKAGING_SOURCE, VZ_PACKAGING_BINARY, VZ_PROGRAM_DIR, VZ_PROGRAM_NAME,
#     VZ_DATA_DIR, VZ_DESKTOP_ID (the entry's file name and the program's
#     window class), VZ_SYSCONF_DIR.

if(IS_ABSOLUTE "${VZ_PROGRAM_DIR}")
  set(program "${VZ_PROGRAM_DIR}/${VZ_PROGRAM_NAME}")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${VZ_PROGRAM_DIR}/${VZ_PROGRAM_NAME}")
endif()
if(IS_ABSOLUTE "${VZ_DATA_DIR}")
  set(data "${VZ_DATA_DIR}")
else()
  set(data "${CMAKE_INSTALL_PREFIX}/${VZ_DATA_DIR}")
endif()

# XML text.
set(xml "${program}")
string(REPLACE "&" "&amp;" xml "${xml}")
string(REPLACE "<" "&lt;" xml "${xml}")
string(REPLACE ">" "&gt;" xml "${xml}")
set(VZ_PROGRAM_PATH_XML "${xml}")

# /usr keeps its configuration in /etc, every other prefix beside itself.
if(IS_ABSOLUTE "${VZ_SYSCONF_DIR}")
  set(sysconf "${VZ_SYSCONF_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf "/${VZ_SYSCONF_DIR}")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/${VZ_SYSCONF_DIR}")
endif()

# One quoted argument of an Exec key: the name has spaces. Inside the quotes
# a backslash, double quote, backtick and dollar take a backslash; then the
# value's own escapes double every backslash, and a field code's % doubles.
function(vz_exec_argument path out)
  set(arg "${path}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "%" "%%" arg "${arg}")
  set(${out} "\"${arg}\"" PARENT_SCOPE)
endfunction()
vz_exec_argument("${program}" VZ_PROGRAM_PATH_EXEC)
get_filename_component(programDir "${program}" DIRECTORY)
vz_exec_argument("${programDir}/vzmsg" VZ_NOTIFY_EXEC)

configure_file("${VZ_PACKAGING_SOURCE}/com.vantrel.vyrzidi.config.policy.in"
               "${VZ_PACKAGING_BINARY}/com.vantrel.vyrzidi.config.policy" @ONLY)
configure_file("${VZ_PACKAGING_SOURCE}/vyrzidi-config.desktop.in"
               "${VZ_PACKAGING_BINARY}/${VZ_DESKTOP_ID}.desktop" @ONLY)
file(INSTALL "${VZ_PACKAGING_BINARY}/com.vantrel.vyrzidi.config.policy"
     DESTINATION "${data}/polkit-1/actions" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VZ_PACKAGING_BINARY}/${VZ_DESKTOP_ID}.desktop"
     DESTINATION "${data}/applications" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file("${VZ_PACKAGING_SOURCE}/vyrzidi-notify.desktop.in" "${VZ_PACKAGING_BINARY}/vyrzidi-notify.desktop" @ONLY)
file(INSTALL "${VZ_PACKAGING_BINARY}/vyrzidi-notify.desktop"
     DESTINATION "${sysconf}/xdg/autostart" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
