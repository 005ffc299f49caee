# The allocation hook of tests/support (alloc_hook.h), which the tests that
# fail allocations and the benchmarks that count them link. An object
# library: a program that links it has its operator new replaced, whether or
# not it calls the hook.
if(NOT TARGET veltro_alloc_hook)
  add_library(veltro_alloc_hook OBJECT ${PROJECT_SOURCE_DIR}/tests/support/alloc_hook.cpp)
  target_include_directories(veltro_alloc_hook PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(veltro_alloc_hook PUBLIC SQLite::SQLite3 PRIVATE veltro_warnings)
endif()
