# Writes a recognition list: the SHA-1 digest of each name of a list of
# names, as UTF-16LE text, one digest per line, every line ended by CR LF.
# The names list has one name per line; blank lines and lines starting with
# "#" are passed over, and spaces around a name are part of no name.
#
#   cmake -DINPUT=<names.txt> -DOUTPUT=<list.dat> -DICONV=<iconv> [-DLOWER_CASE=ON]
#       -P recognised-digests.cmake
#
# A name is hashed as the engine hashes one: its bytes in the ANSI code page
# (company and application names) or in UTF-8 (image names), which for the
# ASCII the lists are restricted to are both the name's own bytes.
# With LOWER_CASE (the image list) every name must already be in lower case,
# as the engine lower-cases an image name before hashing it.
if(NOT INPUT OR NOT OUTPUT OR NOT ICONV)
  message(FATAL_ERROR "recognised-digests.cmake: INPUT, OUTPUT and ICONV are required")
endif()
file(STRINGS ${INPUT} lines ENCODING UTF-8)
set(text "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  if(NOT name MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${INPUT}: \"${name}\" is not plain ASCII")
  endif()
  if(LOWER_CASE)
    string(TOLOWER "${name}" lowered)
    if(NOT lowered STREQUAL name)
      message(FATAL_ERROR "${INPUT}: \"${name}\" is not in lower case")
    endif()
  endif()
  string(SHA1 digest "${name}")
  string(APPEND text "${digest}\r\n")
endforeach()
# CMake strings hold no NUL byte: iconv widens the ASCII text to UTF-16LE
# (without a byte-order mark).
file(WRITE ${OUTPUT}.ascii "${text}")
execute_process(COMMAND ${ICONV} -f US-ASCII -t UTF-16LE ${OUTPUT}.ascii
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
file(REMOVE ${OUTPUT}.ascii)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "recognised-digests.cmake: iconv failed (${result})")
endif()
