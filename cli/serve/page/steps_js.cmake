# Writes steps.js, the explanation's steps and their words for the page, from
# the command's own table, so that the page and `veltro explain` say the same.
#   cmake -DINPUT=explain_steps.inc -DOUTPUT=steps.js -P steps_js.cmake
cmake_minimum_required(VERSION 3.20)

file(STRINGS "${INPUT}" lines REGEX "^VELTRO_STEP\\(")
set(entries "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^VELTRO_STEP\\(\"([A-Za-z_]+)\", \"([^\"\\\\]*)\"\\)$")
    message(FATAL_ERROR "${INPUT}: a step this script cannot read: ${line}")
  endif()
  string(REPLACE "'" "\\'" words "${CMAKE_MATCH_2}")
  string(APPEND entries "  ['${CMAKE_MATCH_1}', '${words}'],\n")
endforeach()
set(text "// Generated from cli/explain_steps.inc by steps_js.cmake: edit the table, not this.
// The steps of the explanation, in the order the command's report gives them.
'use strict';

const STEPS = [
${entries}];
")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
