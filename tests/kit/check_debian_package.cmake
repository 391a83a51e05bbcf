cmake_minimum_required(VERSION 3.25)
# The Debian packages of `make package`: CPack builds them from the build folder; each must hold
# exactly its own files; both are unpacked into a scratch root (dpkg -x, so the test needs no root
# and leaves the machine as it was), the C example is built against the unpacked files with
# pkg-config and with find_package and run, and the scratch root is removed again.
# Inputs: CPACK, BUILD_DIR, SOURCE_DIR, WORK_DIR, VERSION, SOVERSION, C_COMPILER, BUILD_TYPE.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run("cpack" ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(runtime ${WORK_DIR}/packages/libzerv-stack${SOVERSION}_${VERSION}_${arch}.deb)
set(dev ${WORK_DIR}/packages/libzerv-stack-dev_${VERSION}_${arch}.deb)

# Each package's files, exactly (directories aside).
string(TOLOWER "${BUILD_TYPE}" config)
if(NOT config)
  set(config noconfig)
endif()
set(runtime_files ./usr/lib/libzerv_stack.so.${SOVERSION} ./usr/lib/libzerv_stack.so.${VERSION})
set(dev_files ./usr/include/zerv_stack.h ./usr/lib/cmake/zerv_stack/zerv_stackConfig.cmake
    ./usr/lib/cmake/zerv_stack/zerv_stackConfigVersion.cmake
    ./usr/lib/cmake/zerv_stack/zerv_stackTargets-${config}.cmake
    ./usr/lib/cmake/zerv_stack/zerv_stackTargets.cmake ./usr/lib/libzerv_stack.so
    ./usr/lib/pkgconfig/zerv_stack.pc)
foreach(kind runtime dev)
  if(NOT EXISTS ${${kind}})
    file(GLOB built ${WORK_DIR}/packages/*)
    message(FATAL_ERROR "no ${kind} package ${${kind}}; built: ${built}")
  endif()
  run("listing the ${kind} package" dpkg-deb --contents ${${kind}})
  string(REGEX MATCHALL "\\./[^ \n]*[^/ \n](\n| ->)" listed "${run_output}")
  list(TRANSFORM listed REPLACE "(\n| ->)$" "")
  list(SORT listed)
  if(NOT listed STREQUAL ${kind}_files)
    message(FATAL_ERROR "the ${kind} package holds:\n${listed}\nexpected:\n${${kind}_files}")
  endif()
endforeach()
run("the runtime package's dependencies" dpkg-deb --field ${runtime} Depends)
if(NOT run_output MATCHES "libssl3")
  message(FATAL_ERROR "the runtime package does not depend on libssl3: ${run_output}")
endif()
run("the dev package's dependencies" dpkg-deb --field ${dev} Depends)
if(NOT run_output STREQUAL "libzerv-stack${SOVERSION} (= ${VERSION})\n")
  message(FATAL_ERROR "the dev package depends on: ${run_output}")
endif()

set(root ${WORK_DIR}/root)
run("unpacking the runtime package" dpkg -x ${runtime} ${root})
run("unpacking the dev package" dpkg -x ${dev} ${root})

# pkg-config finds only the unpacked file; its paths resolve inside the scratch root.
set(ENV{PKG_CONFIG_PATH} ${root}/usr/lib/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/lib/pkgconfig)
run("pkg-config" pkg-config --cflags --libs zerv_stack)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run("pkg-config libdir" pkg-config --variable=libdir zerv_stack)
string(STRIP "${run_output}" pc_libdir)
get_filename_component(pc_libdir ${pc_libdir} REALPATH)
if(NOT pc_libdir STREQUAL "${root}/usr/lib")
  message(FATAL_ERROR "pkg-config points outside the scratch root: ${pc_libdir}")
endif()
run("compiling with pkg-config flags"
    ${C_COMPILER} -std=c11 -pedantic -Wall -Wextra -Werror ${SOURCE_DIR}/examples/two_members.c
    ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/two_members_pkgconfig)
run("the example built with pkg-config" ${WORK_DIR}/two_members_pkgconfig)
message(STATUS "pkg-config build:\n${run_output}")

run("configuring a find_package consumer"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${root}/usr
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the find_package consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
file(STRINGS ${WORK_DIR}/consumer/CMakeCache.txt found REGEX "^zerv_stack_DIR:")
if(NOT found MATCHES "${root}/usr/lib/cmake/zerv_stack")
  message(FATAL_ERROR "find_package found the package outside the scratch root: ${found}")
endif()
run("the example built with find_package" ${WORK_DIR}/consumer/two_members)

file(REMOVE_RECURSE ${root})
