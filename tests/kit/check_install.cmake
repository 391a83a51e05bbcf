cmake_minimum_required(VERSION 3.25)
# Installs the library into a fresh prefix, then builds the C example against that prefix the two
# ways a host project would (pkg-config, and CMake's find_package) and runs both programs.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR (relative to the prefix) and C_COMPILER.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/zerv_stack.h ${LIBDIR}/libzerv_stack.so ${LIBDIR}/pkgconfig/zerv_stack.pc
          ${LIBDIR}/cmake/zerv_stack/zerv_stackConfig.cmake
          ${LIBDIR}/cmake/zerv_stack/zerv_stackConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# pkg-config, as a Makefile would use it; the run-time path points into the prefix only.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs zerv_stack)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run("pkg-config libdir" pkg-config --variable=libdir zerv_stack)
string(STRIP "${run_output}" pc_libdir)
run("compiling with pkg-config flags"
    ${C_COMPILER} -std=c11 -pedantic -Wall -Wextra -Werror
    ${SOURCE_DIR}/examples/two_members.c ${pc_flags} -Wl,-rpath,${pc_libdir}
    -o ${WORK_DIR}/two_members_pkgconfig)
run("the example built with pkg-config" ${WORK_DIR}/two_members_pkgconfig)
message(STATUS "pkg-config build:\n${run_output}")

# find_package(zerv_stack) from a separate CMake project.
run("configuring the CMake consumer"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS=-Wall\ -Wextra\ -Werror\ -pedantic)
run("building the CMake consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
file(STRINGS ${WORK_DIR}/consumer/CMakeCache.txt found REGEX "^zerv_stack_DIR:")
if(NOT found MATCHES "${prefix}/")
  message(FATAL_ERROR "find_package found the package outside the prefix: ${found}")
endif()
run("the example built with find_package" ${WORK_DIR}/consumer/two_members)
message(STATUS "find_package build:\n${run_output}")
