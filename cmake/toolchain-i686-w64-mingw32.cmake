# Cross-build for 32-bit Windows with Debian's mingw-w64 toolchain.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#     -DSQLITE_WIN_DIR=<the folder scripts/build-sqlite-win printed> \
#     -DLIBPQ_WIN_DIR=<the folder scripts/build-libpq-win printed> -DVELTRO_WITH_POSTGRES=ON
#
# The posix thread model of the compiler is used, as the C++ thread support
# the libraries rely on (std::mutex, thread_local) needs it in this compiler
# generation. The compiler's own libraries are linked in statically, so the
# DLLs need nothing beside them but each other and the system's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(cross i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${cross}-gcc-posix ${cross}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${cross}-g++-posix ${cross}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${cross}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${cross})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Only what the sources mark for export leaves a DLL; nothing is exported
# just because it is there.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-all-symbols")

# SQLite for the target, built from Debian's source package.
if(SQLITE_WIN_DIR)
  set(SQLite3_INCLUDE_DIR ${SQLITE_WIN_DIR}/include CACHE PATH "" FORCE)
  set(SQLite3_LIBRARY ${SQLITE_WIN_DIR}/lib/libsqlite3.a CACHE FILEPATH "" FORCE)
endif()

# The PostgreSQL client library for the target, built from Debian's source
# package (scripts/build-libpq-win); the back-end is then built with
# -DVELTRO_WITH_POSTGRES=ON.
if(LIBPQ_WIN_DIR)
  set(PostgreSQL_INCLUDE_DIR ${LIBPQ_WIN_DIR}/include CACHE PATH "" FORCE)
  set(PostgreSQL_TYPE_INCLUDE_DIR ${LIBPQ_WIN_DIR}/include CACHE PATH "" FORCE)
  set(PostgreSQL_LIBRARY ${LIBPQ_WIN_DIR}/lib/libpq.a CACHE FILEPATH "" FORCE)
endif()

# Test programs run under wine.
find_program(VELTRO_WINE NAMES wine)
if(VELTRO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRO_WINE})
endif()
