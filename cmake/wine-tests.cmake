# Tests of the Windows build, run under Wine.
#
#   zp_add_wine_test(<target> [XVFB] [TIMEOUT <seconds>] [ARGS <arguments>...])
#
# registers the test executable <target> as ONE CTest test of the same name
# (a Wine start costs about a second, so the cases inside are not discovered
# one by one). The program runs through the cross-compiling emulator that the
# toolchain file sets (cmake/wine-run.sh and the build tree's Wine prefix).
# XVFB runs it on a virtual X display, for tests that need windows.
# Every such test is labelled "wine" and shares the fixture that creates the
# prefix before the first of them and ends its wineserver after the last.
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "Wine tests need the emulator that cmake/mingw-w64-x86_64.cmake sets")
endif()

add_test(NAME zp_wine_prefix_setup COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init)
add_test(NAME zp_wine_prefix_shutdown COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --shutdown)
set_tests_properties(zp_wine_prefix_setup PROPERTIES
  FIXTURES_SETUP zp_wine LABELS wine TIMEOUT 300)
set_tests_properties(zp_wine_prefix_shutdown PROPERTIES
  FIXTURES_CLEANUP zp_wine LABELS wine TIMEOUT 60)

function(zp_add_wine_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "XVFB" "TIMEOUT" "ARGS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zp_add_wine_test: ${target} is not a target")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  # Naming the target (not its file) makes CTest put the emulator in front.
  add_test(NAME ${target} COMMAND ${target} ${arg_ARGS})
  set_tests_properties(${target} PROPERTIES
    LABELS wine
    FIXTURES_REQUIRED zp_wine
    TIMEOUT ${arg_TIMEOUT})
  if(arg_XVFB)
    set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT ZP_WINE_XVFB=1)
  endif()
endfunction()
