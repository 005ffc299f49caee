# VELTRO_SANITIZE: a comma-separated list handed to -fsanitize= for every
# target of the project (e.g. "address,undefined" or "thread").
set(VELTRO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
if(VELTRO_SANITIZE)
  add_compile_options(-fsanitize=${VELTRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELTRO_SANITIZE})
endif()

# A fuzz build instruments everything it compiles for the fuzzer (coverage,
# AddressSanitizer, UndefinedBehaviorSanitizer), so that the fuzz targets
# link the project's own libraries and still see inside them; only the fuzz
# targets link the fuzzer's driver (fuzz/CMakeLists.txt).
if(VELTRO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
