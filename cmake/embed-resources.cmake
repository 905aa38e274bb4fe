# Writes the RCDATA documents that an .rc file lists as a C++ source, so a
# build without a resource compiler (the native one, whose tests serve the
# bytes through the simulated machine) carries exactly what ZPgovernor.exe
# carries.
#
#   cmake -DRC_FILE=<file.rc> -DOUTPUT=<file.cpp> [-DSEARCH_DIR=<dir>] -P embed-resources.cmake
#
# Every line "NAME RCDATA "file"" of the .rc becomes one entry; the file is
# found beside the .rc or else in SEARCH_DIR (files made by the build), as
# windres finds it beside the .rc or on its include path.
if(NOT RC_FILE OR NOT OUTPUT)
  message(FATAL_ERROR "embed-resources.cmake: RC_FILE and OUTPUT are required")
endif()
get_filename_component(rc_dir ${RC_FILE} DIRECTORY)
file(STRINGS ${RC_FILE} lines REGEX "^[A-Za-z0-9_]+[ \t]+RCDATA[ \t]+\"[^\"]+\"")

set(arrays "")
set(entries "")
set(index 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([A-Za-z0-9_]+)[ \t]+RCDATA[ \t]+\"([^\"]+)\".*" "\\1;\\2" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  set(path ${rc_dir}/${file})
  if(NOT EXISTS ${path} AND SEARCH_DIR)
    set(path ${SEARCH_DIR}/${file})
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # An empty document still needs an array element.
  string(APPEND arrays "constexpr char kData${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {L\"${name}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${RC_FILE} by cmake/embed-resources.cmake. Do not edit.
#include \"resources/embedded_resources.h\"

namespace zp::resources {
namespace {
${arrays}
constexpr EmbeddedResource kResources[] = {
${entries}};
}  // namespace

std::span<const EmbeddedResource> EmbeddedResources() {
  return kResources;
}

}  // namespace zp::resources
")
# Left alone when nothing changed, so nothing that includes it rebuilds.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
