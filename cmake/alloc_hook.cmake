# The allocation hook of tests/support (alloc_hook.h), which the tests that
# fail allocations and the benchmarks that count them link. An object
# library: a program that links it has its operator new replaced, whether or
# not it calls the hook, and its record of thread_local destructors watched.
if(NOT TARGET veltro_alloc_hook)
  add_library(veltro_alloc_hook OBJECT ${PROJECT_SOURCE_DIR}/tests/support/alloc_hook.cpp)
  target_include_directories(veltro_alloc_hook PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(veltro_alloc_hook PUBLIC SQLite::SQLite3 ${CMAKE_DL_LIBS} PRIVATE veltro_warnings)
  # The C library's record of a thread_local's destructor is reached from
  # the C++ runtime's library: the program's own must be seen from there.
  if(NOT WIN32)
    target_link_options(veltro_alloc_hook INTERFACE "LINKER:--export-dynamic-symbol=__cxa_thread_atexit_impl")
  endif()
endif()
