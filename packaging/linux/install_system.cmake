# Run by "cmake --install": links in bin to the tools that people run, and
# the service's systemd unit for the service under this installation's
# prefix, made by the sc tool.
# In: VZ_PROGRAM_DIR, VZ_BIN_DIR, VZ_UNIT_DIR, VZ_PACKAGING_BINARY, VZ_SC,
#     VZ_SERVICE_NAME (empty when the service is not built), VZ_USER_TOOLS.

function(vz_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
vz_under_prefix(program_dir "${VZ_PROGRAM_DIR}")
vz_under_prefix(bin_dir "${VZ_BIN_DIR}")
vz_under_prefix(unit_dir "${VZ_UNIT_DIR}")

# Relative links, so that the tree can be moved (and packaged) as a whole.
file(RELATIVE_PATH to_programs "${bin_dir}" "${program_dir}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${bin_dir}")
foreach(tool ${VZ_USER_TOOLS})
  message(STATUS "Installing: $ENV{DESTDIR}${bin_dir}/${tool} -> ${to_programs}/${tool}")
  file(CREATE_LINK "${to_programs}/${tool}" "$ENV{DESTDIR}${bin_dir}/${tool}" SYMBOLIC)
endforeach()

if(VZ_SERVICE_NAME)
  # binPath is a Windows command line: the program's path quoted, a quote
  # in it as \" with the backslashes before it doubled.
  string(REGEX REPLACE "(\\\\*)\"" "\\1\\1\\\\\"" service "${program_dir}/${VZ_SERVICE_NAME}")
  set(unit "${VZ_PACKAGING_BINARY}/VyrZidi_x64.service")
  execute_process(
    COMMAND "${VZ_SC}" unit VyrZidi_x64 "binPath=" "\"${service}\""
            "DisplayName=" "VYR Zidi Time Synchronization"
    OUTPUT_FILE "${unit}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sc unit failed (${rc})")
  endif()
  file(INSTALL "${unit}" DESTINATION "${unit_dir}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
