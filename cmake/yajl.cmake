# yajl, the JSON parser, as the target zp_yajl.
#
# Native build: Debian's libyajl-dev.
# Windows build: Debian's own yajl source package, fetched into the build
# tree at configure time with a private apt state (the machine's apt lists
# are not touched) and compiled with the cross compiler. The sources are never
# part of the repository. ZP_YAJL_SOURCE_DIR may name an unpacked yajl tree
# instead (for a machine without network access).
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZP_YAJL_PC QUIET IMPORTED_TARGET GLOBAL yajl)
  endif()
  add_library(zp_yajl INTERFACE)
  if(ZP_YAJL_PC_FOUND)
    target_link_libraries(zp_yajl INTERFACE PkgConfig::ZP_YAJL_PC)
  else()
    find_library(ZP_YAJL_LIBRARY yajl REQUIRED)
    find_path(ZP_YAJL_INCLUDE_DIR yajl/yajl_tree.h REQUIRED)
    target_link_libraries(zp_yajl INTERFACE ${ZP_YAJL_LIBRARY})
    target_include_directories(zp_yajl INTERFACE ${ZP_YAJL_INCLUDE_DIR})
  endif()
  return()
endif()

set(ZP_YAJL_SOURCE_DIR "" CACHE PATH "An unpacked yajl source tree to build instead of fetching one")
set(_zp_yajl_work ${CMAKE_BINARY_DIR}/_deps/yajl)

function(_zp_yajl_apt)
  set(apt_root ${_zp_yajl_work}/apt)
  file(MAKE_DIRECTORY ${apt_root}/lists/partial ${apt_root}/cache/archives/partial
                      ${_zp_yajl_work}/source)
  file(WRITE ${apt_root}/sources.list
       "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main\n")
  set(apt_options
      -q
      -o Dir::Etc::SourceList=${apt_root}/sources.list
      -o Dir::Etc::SourceParts=/nonexistent
      -o Dir::State::Lists=${apt_root}/lists
      -o Dir::Cache=${apt_root}/cache)
  foreach(step "update" "source;yajl")
    string(REPLACE ";" " " step_text "${step}")
    message(STATUS "yajl: apt-get ${step_text}")
    execute_process(
      COMMAND apt-get ${apt_options} ${step}
      WORKING_DIRECTORY ${_zp_yajl_work}/source
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "yajl: apt-get ${step_text} failed (${result}):\n${output}\n"
                          "Set ZP_YAJL_SOURCE_DIR to an unpacked yajl source tree to build offline.")
    endif()
  endforeach()
endfunction()

if(ZP_YAJL_SOURCE_DIR)
  set(_zp_yajl_root ${ZP_YAJL_SOURCE_DIR})
else()
  file(GLOB _zp_yajl_found ${_zp_yajl_work}/source/yajl-*/src/yajl_tree.c)
  if(NOT _zp_yajl_found)
    _zp_yajl_apt()
    file(GLOB _zp_yajl_found ${_zp_yajl_work}/source/yajl-*/src/yajl_tree.c)
  endif()
  if(NOT _zp_yajl_found)
    message(FATAL_ERROR "yajl: no source tree under ${_zp_yajl_work}/source after apt-get source")
  endif()
  list(GET _zp_yajl_found 0 _zp_yajl_tree_c)
  get_filename_component(_zp_yajl_root ${_zp_yajl_tree_c} DIRECTORY)
  get_filename_component(_zp_yajl_root ${_zp_yajl_root} DIRECTORY)
endif()

# The version numbers come from yajl's own top-level CMakeLists.txt.
file(STRINGS ${_zp_yajl_root}/CMakeLists.txt _zp_yajl_version_lines
     REGEX "^SET \\(YAJL_(MAJOR|MINOR|MICRO) [0-9]+\\)")
foreach(line IN LISTS _zp_yajl_version_lines)
  string(REGEX REPLACE "^SET \\((YAJL_[A-Z]+) ([0-9]+)\\)" "\\1;\\2" pair "${line}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  set(${key} ${value})
endforeach()
if(NOT DEFINED YAJL_MAJOR OR NOT DEFINED YAJL_MINOR OR NOT DEFINED YAJL_MICRO)
  message(FATAL_ERROR "yajl: no version numbers in ${_zp_yajl_root}/CMakeLists.txt")
endif()

# Public headers laid out as <yajl/...>, as an installed yajl has them.
set(_zp_yajl_include ${_zp_yajl_work}/include)
file(MAKE_DIRECTORY ${_zp_yajl_include}/yajl)
file(GLOB _zp_yajl_public_headers ${_zp_yajl_root}/src/api/*.h)
file(COPY ${_zp_yajl_public_headers} DESTINATION ${_zp_yajl_include}/yajl)
configure_file(${_zp_yajl_root}/src/api/yajl_version.h.cmake ${_zp_yajl_include}/yajl/yajl_version.h)

file(GLOB _zp_yajl_sources ${_zp_yajl_root}/src/*.c)
add_library(zp_yajl STATIC ${_zp_yajl_sources})
target_include_directories(zp_yajl PUBLIC ${_zp_yajl_include} PRIVATE ${_zp_yajl_root}/src)
target_compile_definitions(zp_yajl PRIVATE YAJL_BUILD)
# Third-party code: its warnings (a redefined isnan on Windows) are not ours to fix.
target_compile_options(zp_yajl PRIVATE -w)
set_target_properties(zp_yajl PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
message(STATUS "yajl ${YAJL_MAJOR}.${YAJL_MINOR}.${YAJL_MICRO} from ${_zp_yajl_root}")
