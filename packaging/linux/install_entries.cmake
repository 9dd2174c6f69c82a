# Run by "cmake --install": writes the polkit action and the desktop entry
# with the program's path under the prefix of this installation (which
# --prefix may change after configuring), then installs them.
# In: VZ_PACKAGING_SOURCE, VZ_PACKAGING_BINARY, VZ_PROGRAM_DIR, VZ_PROGRAM_NAME,
#     VZ_DATA_DIR, VZ_DESKTOP_ID (the entry's file name and the program's
#     window class).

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

# One quoted argument of an Exec key: the name has spaces. Inside the quotes
# a backslash, double quote, backtick and dollar take a backslash; then the
# value's own escapes double every backslash, and a field code's % doubles.
set(arg "${program}")
string(REPLACE "\\" "\\\\" arg "${arg}")
string(REPLACE "\"" "\\\"" arg "${arg}")
string(REPLACE "`" "\\`" arg "${arg}")
string(REPLACE "$" "\\$" arg "${arg}")
string(REPLACE "\\" "\\\\" arg "${arg}")
string(REPLACE "%" "%%" arg "${arg}")
set(VZ_PROGRAM_PATH_EXEC "\"${arg}\"")

configure_file("${VZ_PACKAGING_SOURCE}/com.vantrel.vyrzidi.config.policy.in"
               "${VZ_PACKAGING_BINARY}/com.vantrel.vyrzidi.config.policy" @ONLY)
configure_file("${VZ_PACKAGING_SOURCE}/vyrzidi-config.desktop.in"
               "${VZ_PACKAGING_BINARY}/${VZ_DESKTOP_ID}.desktop" @ONLY)
file(INSTALL "${VZ_PACKAGING_BINARY}/com.vantrel.vyrzidi.config.policy"
     DESTINATION "${data}/polkit-1/actions" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VZ_PACKAGING_BINARY}/${VZ_DESKTOP_ID}.desktop"
     DESTINATION "${data}/applications" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
