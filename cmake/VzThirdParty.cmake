# Header-only libraries from Debian's packages, for both builds: nlohmann/json
# (nlohmann-json3-dev) and CLI11 (libcli11-dev). Their folders are copied
# into the build tree, so that the Windows build gets them on its include
# path without the rest of /usr/include (which holds the host's C library).
function(vz_header_library target folder header package)
  find_path(${target}_DIR ${folder}/${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${target}_DIR)
    message(FATAL_ERROR "${folder}/${header} not found: install ${package} (scripts/deps.sh)")
  endif()
  set(staged ${CMAKE_BINARY_DIR}/third_party/${target}/include)
  file(COPY ${${target}_DIR}/${folder} DESTINATION ${staged})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${staged})
endfunction()

vz_header_library(vzjson nlohmann json.hpp nlohmann-json3-dev)
vz_header_library(vzcli11 CLI CLI.hpp libcli11-dev)
