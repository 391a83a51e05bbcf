cmake_minimum_required(VERSION 3.25)
# Renders the reference with every warning an error: an undocumented function or parameter, or a
# malformed comment, fails. Inputs: DOXYGEN, SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(READ ${SOURCE_DIR}/docs/Doxyfile config)
file(WRITE ${WORK_DIR}/Doxyfile "${config}\nOUTPUT_DIRECTORY = ${WORK_DIR}\nWARN_AS_ERROR = YES\n")
execute_process(COMMAND ${DOXYGEN} ${WORK_DIR}/Doxyfile WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/html/index.html)
  message(FATAL_ERROR "doxygen failed (${rc}):\n${out}\n${err}")
endif()
# Doxygen escapes markup it does not render in a heading (a code span there became a literal
# "<tt>"): no page may show a tag as text.
file(GLOB pages ${WORK_DIR}/html/*.html)
foreach(page ${pages})
  file(READ ${page} html)
  if(html MATCHES "&lt;/?(tt|code|em|b|i|strong|a)( [^&]*)?&gt;")
    get_filename_component(name ${page} NAME)
    message(FATAL_ERROR "${name} shows markup as text: ${CMAKE_MATCH_0}")
  endif()
endforeach()
