# Installation: the headers, the four libraries, a CMake package config and a
# pkg-config file, so that a host project can say
#
#   find_package(veltro 1.0 CONFIG REQUIRED)
#   target_link_libraries(host PRIVATE veltro::veltro)
#
# or `pkg-config --cflags --libs veltro`. veltro::veltro brings the host data
# library, the utility library and the runtime with it, as the module needs
# them and a host calls the first and the last directly.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(veltro_install_targets veltrort dalvora quenstil veltro_module)
set_target_properties(veltro_module PROPERTIES EXPORT_NAME veltro)
if(NOT WIN32 AND NOT APPLE)
  # Installed libraries find each other in their own folder.
  set_target_properties(${veltro_install_targets} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${veltro_install_targets} EXPORT veltroTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/veltro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(veltro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/veltro)
install(EXPORT veltroTargets NAMESPACE veltro:: DESTINATION ${veltro_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veltroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/veltroConfig.cmake INSTALL_DESTINATION ${veltro_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltroConfig.cmake ${PROJECT_BINARY_DIR}/veltroConfigVersion.cmake
  DESTINATION ${veltro_cmake_dir})

# The pkg-config file finds its prefix from its own place, so that an
# installed tree can be moved or installed with another --prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(veltro_pc_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH veltro_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" veltro_pc_up "${veltro_pc_up}")
  set(veltro_pc_PREFIX "\${pcfiledir}/${veltro_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(veltro_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(veltro_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/veltro.pc.in ${PROJECT_BINARY_DIR}/veltro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veltro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
