# The fixtures of tests/support/, which the tests and the benchmarks share:
# made once, by whichever of the two folders is configured first.
include_guard(GLOBAL)
add_library(veltro_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/fixture.cpp)
target_include_directories(veltro_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(veltro_test_support PUBLIC dalvora veltrort SQLite::SQLite3)
target_link_libraries(veltro_test_support PRIVATE veltro_warnings)
