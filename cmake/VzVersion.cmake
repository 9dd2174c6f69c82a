# The product's version resources (Windows build). Every deliverable that an
# installer carries gets one, made from the project's one version number, so
# that Explorer, the installer and the packages all show the same version.
#
# vz_version_resource(TARGET DESCRIPTION [MANIFEST FILE])
#   compiles a VERSIONINFO for TARGET's file and, with MANIFEST, embeds FILE
#   as the program's application manifest.
function(vz_version_resource target description)
  cmake_parse_arguments(ARG "" "MANIFEST" "" ${ARGN})
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(VZ_RC_FILETYPE 2) # VFT_DLL
    set(VZ_RC_SUFFIX .dll)
  else()
    set(VZ_RC_FILETYPE 1) # VFT_APP
    set(VZ_RC_SUFFIX .exe)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(VZ_RC_FILENAME "${name}${VZ_RC_SUFFIX}")
  set(VZ_RC_INTERNALNAME "${name}")
  set(VZ_RC_DESCRIPTION "${description}")
  set(VZ_RC_MANIFEST "")
  if(ARG_MANIFEST)
    # 1 is the resource id the loader reads a program's manifest from, 24 the
    # manifest resource type.
    set(VZ_RC_MANIFEST "1 24 \"${ARG_MANIFEST}\"")
    set_property(SOURCE ${CMAKE_BINARY_DIR}/version/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${ARG_MANIFEST})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/version/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version/${target}.rc)
endfunction()
