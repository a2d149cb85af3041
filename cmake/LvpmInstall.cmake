# What `cmake --install` puts where, and the files that let hosts build
# against the installed tree (pkg-config and a CMake package). debian/ makes
# the Debian packages from the same install.
#
# Layout under the prefix (GNUInstallDirs):
#   LIBDIR/quarnel-lumiva-premiumize-client/
#       libquarnel-lumiva-premiumize-client.so        the plug-in
#   INCLUDEDIR/quarnel-lumiva-premiumize-client/      trov.h, quarnel-io.h
#   LIBDIR/pkgconfig/quarnel-lumiva-premiumize-client.pc
#   LIBDIR/cmake/quarnel-lumiva-premiumize-client/    the CMake package
#   BINDIR/lvpm                                       (tools/lvpm/CMakeLists.txt)
# Programs and their files (mpv plug-in, VLC module, completion, manual page)
# are installed by the CMakeLists.txt of the directory that builds them.
include(CMakePackageConfigHelpers)

set(LVPM_PACKAGE quarnel-lumiva-premiumize-client)
set(LVPM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${LVPM_PACKAGE})
set(LVPM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${LVPM_PACKAGE})
set(LVPM_INSTALL_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
get_target_property(LVPM_LIB_NAME lvpm_plugin OUTPUT_NAME)
set(LVPM_PLUGIN_FILE_NAME
  ${CMAKE_SHARED_LIBRARY_PREFIX}${LVPM_LIB_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX})

# The two host headers, as a target of their own: hosts that dlopen the
# plug-in need only these.
add_library(lvpm_headers INTERFACE)
target_include_directories(lvpm_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${LVPM_INSTALL_INCLUDEDIR}>)
set_target_properties(lvpm_headers PROPERTIES EXPORT_NAME headers)
target_link_libraries(lvpm_plugin PUBLIC lvpm_headers)
set_target_properties(lvpm_plugin PROPERTIES EXPORT_NAME library)
# The installed package's names also work for a project that adds this one
# with add_subdirectory.
add_library(${LVPM_PACKAGE}::headers ALIAS lvpm_headers)
add_library(${LVPM_PACKAGE}::library ALIAS lvpm_plugin)

install(TARGETS lvpm_plugin lvpm_headers EXPORT lvpm_targets
  LIBRARY DESTINATION ${LVPM_INSTALL_PLUGINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/trov.h
  ${PROJECT_SOURCE_DIR}/include/quarnel-io.h
  DESTINATION ${LVPM_INSTALL_INCLUDEDIR} COMPONENT devel)

# CMake package: quarnel-lumiva-premiumize-client::headers and ::library,
# and quarnel-lumiva-premiumize-client_PLUGIN, the plug-in's full path.
install(EXPORT lvpm_targets
  FILE ${LVPM_PACKAGE}-targets.cmake
  NAMESPACE ${LVPM_PACKAGE}::
  DESTINATION ${LVPM_INSTALL_CMAKEDIR} COMPONENT devel)
set(LVPM_PLUGIN_INSTALL_PATH ${LVPM_INSTALL_PLUGINDIR}/${LVPM_PLUGIN_FILE_NAME})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/lvpm-config.cmake.in
  ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}-config.cmake
  INSTALL_DESTINATION ${LVPM_INSTALL_CMAKEDIR}
  PATH_VARS LVPM_PLUGIN_INSTALL_PATH)
# 1.x hosts build against any later 1.y: minor versions only add.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}-config.cmake
  ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}-config-version.cmake
  DESTINATION ${LVPM_INSTALL_CMAKEDIR} COMPONENT devel)

# pkg-config: every path is derived from the file's own location, so the
# tree can be moved or unpacked anywhere.
function(lvpm_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${LVPM_INSTALL_PCDIR}")
  set(LVPM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _lvpm_up /${LVPM_INSTALL_PCDIR} /)
  string(REGEX REPLACE "/$" "" _lvpm_up "${_lvpm_up}")
  set(LVPM_PC_PREFIX "\${pcfiledir}/${_lvpm_up}")
endif()
lvpm_pc_path(LVPM_PC_LIBDIR "${LVPM_INSTALL_PLUGINDIR}")
lvpm_pc_path(LVPM_PC_INCLUDEDIR "${LVPM_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lvpm.pc.in
  ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${LVPM_PACKAGE}.pc
  DESTINATION ${LVPM_INSTALL_PCDIR} COMPONENT devel)
