# VELTRO_SANITIZE: a comma-separated list handed to -fsanitize= for every
# target of the project (e.g. "address,undefined" or "thread").
set(VELTRO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
if(VELTRO_SANITIZE)
  add_compile_options(-fsanitize=${VELTRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELTRO_SANITIZE})
endif()
