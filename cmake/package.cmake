# Packages, made by CPack from the install rules of cmake/install.cmake.
#
# HOW IT WORKS
# On Linux `cpack -G DEB` makes two Debian packages out of the two install
# components: veltro_<version>_amd64.deb (component "runtime": the command,
# the libraries, the manual page, the bash completion, the copyright file)
# and veltro-dev_<version>_amd64.deb (component "dev": the headers, the
# libraries' unversioned links, the CMake package, the pkg-config file),
# which depends on exactly its version of the first. dpkg-shlibdeps works
# out what the programs and libraries need of the system's packages, and
# the veltro package tells, through its shlibs file, what a package linking
# the libraries must depend on.
#
# On Windows (the cross build) `cpack -G ZIP` packs the whole install tree
# into veltro-<version>-win32.zip: the four DLLs, the C headers, a .def and
# an import library for each DLL, the CMake package and the licence.
#
# A package is built from the files an install of this build tree would
# make: strip them (CPACK_STRIP_FILES) and the packages hold no debug
# information, whatever the build type.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${veltro_vendor})
set(CPACK_PACKAGE_CONTACT ${veltro_vendor})
# The first line of each package's description (Debian's synopsis) is the
# project's description; the components' descriptions follow it.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(veltro_licence "Licensed under the Apache License 2.0.")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${veltro_vendor})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PROJECT_NAME})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The veltro command quotes loan installments in batch: it reads loan requests
as CSV and writes each with its installment, on a payroll database in a
SQLite file or on a PostgreSQL server. Beside it, the four shared libraries a
host of the module loads: libveltro (the module), libdalvora (the host data
library), libquenstil (the utility library) and libveltrort (the runtime).
${veltro_licence}")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PROJECT_NAME}-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PROJECT_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
    "The development files: the C headers of the veltro module and its
libraries, with what a host project links them through, a CMake package
(find_package(veltro)) and a pkg-config file (pkg-config veltro).
${veltro_licence}")
endif()

include(CPack)
