# The functions the public header declares: every line that starts with ZERV_API names one.
# Shared by the linker's export list and the export test, so the header stays the one source.
function(zerv_header_functions header out_var)
  file(STRINGS ${header} lines REGEX "^ZERV_API")
  set(names "")
  foreach(line ${lines})
    if(NOT line MATCHES "([a-z_0-9]+)\\(")
      message(FATAL_ERROR "no function name in header line: ${line}")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  list(SORT names)
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
