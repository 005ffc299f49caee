# Writes the page's files into a C++ source as byte arrays, so that the
# service serves them from the binary and never reads a file at run time.
#   cmake -DOUTPUT=page_files.cpp -DFILES="a.html;b.css" -P embed.cmake
# index.html is served at "/", every other file at "/" and its name; the
# content type follows the file's extension, and an unknown extension stops
# the build rather than serve a file under a guessed type.
cmake_minimum_required(VERSION 3.20)

set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  get_filename_component(extension "${file}" LAST_EXT)
  string(SUBSTRING "${extension}" 1 -1 extension)
  if(NOT DEFINED types_${extension})
    message(FATAL_ERROR "${file}: no content type is known for .${extension}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 row)
  string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconst unsigned char file_${index}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND entries "    {\"${path}\", \"${types_${extension}}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from cli/serve/page by embed.cmake: edit the page's files, not this.
#include \"page_files.h\"

namespace veltro::cli::serve {
namespace {

${arrays}}  // namespace

const page_file page_files[] = {
${entries}};
const std::size_t page_file_count = ${index};

}  // namespace veltro::cli::serve
")
# Rewritten only when it changes, so that touching a page file that ends
# the same rebuilds nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
