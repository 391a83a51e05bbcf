cmake_minimum_required(VERSION 3.25)
# The Python package as a user installs it: a wheel built offline with the system's build tools,
# `pip install` of the source folder into a fresh virtual environment, then the package's tests
# and example run from that environment (not from the source folder), and the library found
# through pkg-config after `cmake --install`.
# Inputs: PYTHON (an interpreter with setuptools and wheel), SOURCE_DIR, BUILD_DIR, WORK_DIR,
# LIBDIR (relative to the prefix), LIBRARY (the built library) and VERSION (the project's
# version, which the package's must equal).
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Built from a copy, so the build leaves nothing in the source tree.
file(COPY ${SOURCE_DIR}/bindings/python/ DESTINATION ${WORK_DIR}/src
     PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE PATTERN *.egg-info EXCLUDE)
set(venv ${WORK_DIR}/venv)
set(py ${venv}/bin/python)
set(offline --no-build-isolation --no-index --no-deps --disable-pip-version-check)
# The system's setuptools and wheel build the package: nothing is downloaded.
run("creating the virtual environment" ${PYTHON} -m venv --system-site-packages ${venv})

run("building the wheel" ${py} -m pip wheel ${offline} -w ${WORK_DIR}/dist ${WORK_DIR}/src)
file(GLOB wheels ${WORK_DIR}/dist/zerv_stack-${VERSION}-py3-none-any.whl)
if(NOT wheels)
  file(GLOB found ${WORK_DIR}/dist/*)
  message(FATAL_ERROR "no zerv_stack-${VERSION} wheel; built: ${found}")
endif()
run("listing the wheel" ${py} -m zipfile -l ${wheels})
foreach(f zerv_stack/py.typed zerv_stack/__init__.py zerv_stack/_types.py)
  if(NOT run_output MATCHES "${f}")
    message(FATAL_ERROR "the wheel lacks ${f}:\n${run_output}")
  endif()
endforeach()

run("pip install" ${py} -m pip install ${offline} ${WORK_DIR}/src)
run("pip show" ${py} -m pip show zerv-stack)
message(STATUS "${run_output}${run_errors}")

# Tests and example from a folder without the package: the import must reach the installed one.
file(COPY ${SOURCE_DIR}/bindings/python/tests ${SOURCE_DIR}/bindings/python/examples
     DESTINATION ${WORK_DIR}/run PATTERN __pycache__ EXCLUDE)
set(env ${CMAKE_COMMAND} -E env ZERV_LIBRARY=${LIBRARY}
    PYTHONDONTWRITEBYTECODE=1)
execute_process(COMMAND ${env} ${py} -c "import zerv_stack; print(zerv_stack.__file__)"
                WORKING_DIRECTORY ${WORK_DIR}/run OUTPUT_VARIABLE where)
if(NOT where MATCHES "^${venv}/")
  message(FATAL_ERROR "zerv_stack imported from outside the environment: ${where}")
endif()
run("the package's tests" ${env} ${py} -m unittest discover -s tests -t .
    WORKING_DIRECTORY ${WORK_DIR}/run)
message(STATUS "${run_output}${run_errors}")
run("the example" ${env} ${py} examples/chat.py WORKING_DIRECTORY ${WORK_DIR}/run)
message(STATUS "${run_output}${run_errors}")

# Without ZERV_LIBRARY, an installed library is found through pkg-config.
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run("finding the installed library"
    ${CMAKE_COMMAND} -E env --unset=ZERV_LIBRARY PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
    ${py} -c "import zerv_stack as zs\nprint(zs.library_path())\nprint(zs.version())"
    WORKING_DIRECTORY ${WORK_DIR}/run)
if(NOT run_output MATCHES "^${prefix}/${LIBDIR}/libzerv_stack.so\n")
  message(FATAL_ERROR "the library was not found through pkg-config:\n${run_output}")
endif()
