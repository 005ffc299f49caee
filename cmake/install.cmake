# Installation: the headers, the four libraries, a CMake package config and a
# pkg-config file, so that a host project can say
#
#   find_package(veltro 1.0 CONFIG REQUIRED)
#   target_link_libraries(host PRIVATE veltro::veltro)
#
# or `pkg-config --cflags --libs veltro`. veltro::veltro brings the host data
# library, the utility library and the runtime with it, as the module needs
# them and a host calls the first and the last directly. Beside them: the
# veltro command, its manual page and bash completion, and the licence.
#
# Every file belongs to a component, which cmake/package.cmake makes into a
# package: one per shared library as programs load it ("libveltro",
# "libdalvora", "libquenstil", "libveltrort": the versioned files alone),
# "runtime" (the command and what goes with it, the examples; the DLLs on
# Windows, whose zip holds every component) and "dev" (what building a
# host against them needs: the headers, the libraries' unversioned links
# and import libraries, the CMake package, the pkg-config file, the .def
# files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The package a component becomes: a library's is named by its SONAME, as
# Debian names library packages (libveltro.so.1 in libveltro1).
function(veltro_package_name component out)
  if(component STREQUAL "runtime")
    set(${out} ${PROJECT_NAME} PARENT_SCOPE)
  elseif(component STREQUAL "dev")
    set(${out} ${PROJECT_NAME}-dev PARENT_SCOPE)
  else()
    set(${out} ${component}${PROJECT_VERSION_MAJOR} PARENT_SCOPE)
  endif()
endfunction()

set(veltro_install_targets veltrort dalvora quenstil veltro_module)
set_target_properties(veltro_module PROPERTIES EXPORT_NAME veltro)
if(NOT WIN32 AND NOT APPLE)
  # Installed libraries find each other in their own folder.
  set_target_properties(${veltro_install_targets} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# Each DLL's debug information, apart from it: copied out of the build's DLL
# into debug/NAME.dll.debug, as the install strips the DLL (a package's
# does), which then names the file in a debug link.
foreach(target IN LISTS veltro_dlls)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/debug\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${target}>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/debug/$<TARGET_FILE_NAME:${target}>.debug\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT runtime)
endforeach()
foreach(target IN LISTS veltro_install_targets)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  install(TARGETS ${target} EXPORT veltroTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${name} NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
foreach(target IN LISTS veltro_dlls)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\"
      \"--add-gnu-debuglink=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/debug/$<TARGET_FILE_NAME:${target}>.debug\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT runtime)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/veltro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
# From a DLL's .def a host built with another compiler makes its import
# library (lib /def:veltro.def /machine:x86 /out:veltro.lib). The linker
# writes no LIBRARY line, without which such a library names no DLL: the
# installed file gets one.
foreach(def IN LISTS veltro_def_files)
  get_filename_component(dll ${def} NAME_WE)
  install(CODE "
    file(READ \"${def}\" text)
    if(NOT text MATCHES \"^LIBRARY \")
      set(text \"LIBRARY ${dll}.dll\\n\${text}\")
    endif()
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${dll}.def\" \"\${text}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${dll}.def\")"
    COMPONENT dev)
endforeach()
# What a Windows integrator needs beside the DLLs: how to load them and
# what they reach (README.txt, in Windows line ends), the hosts the tests
# run, and the DLLs' debug information apart from them.
if(WIN32)
  if(VELTRO_WITH_POSTGRES)
    set(VELTRO_WIN_POSTGRES_NOTE "built in: a postgresql:// URI or keywords (host=... dbname=...).")
    set(VELTRO_WIN_POSTGRES_NOTE2 "Without SSL: connections are in the clear and sslmode=require fails.")
    set(VELTRO_WIN_POSTGRES_NOTE3 "Passwords: PGPASSFILE, or %APPDATA%\\postgresql\\pgpass.conf.")
    set(VELTRO_WIN_SYSTEM_DLLS "kernel32, msvcrt; for PostgreSQL ws2_32, secur32, shell32, advapi32")
  else()
    set(VELTRO_WIN_SYSTEM_DLLS "kernel32, msvcrt")
    set(VELTRO_WIN_POSTGRES_NOTE "not in this build: a postgresql:// URI is refused, saying so,")
    set(VELTRO_WIN_POSTGRES_NOTE2 "and keywords (host=... dbname=...) are taken as a file name.")
    set(VELTRO_WIN_POSTGRES_NOTE3 "")
  endif()
  set(SQLITE_WIN_VERSION ${SQLite3_VERSION})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-readme.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/plugin-host/plugin_host.c DESTINATION examples/plugin-host
    COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/c-host/main.c DESTINATION examples/c-host COMPONENT dev)
endif()

if(TARGET veltro)
  # The command finds the libraries from its own place, wherever the tree
  # is installed or moved to.
  file(RELATIVE_PATH veltro_bin_to_lib /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(veltro PROPERTIES INSTALL_RPATH "$ORIGIN/${veltro_bin_to_lib}")
  install(TARGETS veltro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(VELTRO_MAN_PAGE)
    install(FILES ${VELTRO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/veltro.bash RENAME veltro
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
  endif()
endif()

# The licence: on Windows the file itself beside the folders; elsewhere a
# copyright file in each package's documentation folder, as Debian has it,
# which names the licence and where its full text is.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
else()
  string(REGEX REPLACE "^Copyright " "" veltro_copyright_holders "${veltro_copyright}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  # Each package's documentation folder holds the copyright file and the
  # changelog (cmake/changelog.in, in Debian's format and compressed as
  # Debian has it), whose newest entry is this version's.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN ITEMS runtime dev libveltro libdalvora libquenstil libveltrort)
    veltro_package_name(${component} package)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  # The files the manual page's examples use, and the C host.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/payroll.sql ${PROJECT_SOURCE_DIR}/examples/requests.csv
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltro/examples COMPONENT runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/c-host
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltro/examples COMPONENT runtime)
endif()

set(veltro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/veltro)
install(EXPORT veltroTargets NAMESPACE veltro:: DESTINATION ${veltro_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veltroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/veltroConfig.cmake INSTALL_DESTINATION ${veltro_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltroConfig.cmake ${PROJECT_BINARY_DIR}/veltroConfigVersion.cmake
  DESTINATION ${veltro_cmake_dir} COMPONENT dev)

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
install(FILES ${PROJECT_BINARY_DIR}/veltro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
