cmake_minimum_required(VERSION 3.25)
# Compares the dynamic symbols the library defines with the functions the public header declares.
# Any other defined dynamic symbol fails the test: a C++
# template instantiation or runtime helper leaking out of the library can bind to a host's own
# C++ runtime.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/header_functions.cmake)
zerv_header_functions(${HEADER} declared)

# A declaration whose ZERV_API is not at the start of its line would silently drop out of both
# the export list and this comparison.
list(LENGTH declared declared_count)
if(NOT declared_count EQUAL 77)
  message(FATAL_ERROR "the header declares ${declared_count} functions on ZERV_API lines, not 77")
endif()

execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(exported "")
foreach(line ${nm_lines})
  # Every defined symbol, whatever its kind (code, data, weak, unique, indirect, absolute).
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND exported ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected nm output line: ${line}")
  endif()
endforeach()
list(SORT exported)

if(NOT "${declared}" STREQUAL "${exported}")
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  message(FATAL_ERROR "export mismatch\n  declared but not exported: ${missing}\n  exported but not declared: ${extra}")
endif()
list(LENGTH exported exported_count)
message(STATUS "exports match the header (${exported_count} functions)")
