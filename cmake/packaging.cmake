# Debian packages with CPack (`make package`): the runtime library, libzerv-stack<SOVERSION>, and
# libzerv-stack-dev with the header, the linker name, zerv_stack.pc and the CMake package. Install
# rules name the component "runtime" for the shared library itself; every other file installed
# after this point belongs to "dev". Packages install under /usr.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zerv-stack)
set(CPACK_PACKAGE_VENDOR "libzerv_stack developers")
set(CPACK_PACKAGE_CONTACT "libzerv_stack developers <zerv-stack@users.noreply.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(zerv_runtime_package libzerv-stack${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${zerv_runtime_package})
# dpkg-shlibdeps writes the run-time dependencies (libc6, libssl3, libstdc++6, libgcc-s1); the
# shlibs file lets packages built against it depend on this version or a later one.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "End-to-end encrypted group sessions behind a flat C interface (shared library)
A passive library: MLS (RFC 9420, ciphersuite 1) groups, sealed frame envelopes under per-stream
keys, a node state machine for epoch transitions, audio, signalling and text clients, and SFrame
(RFC 9605). The host does all I/O.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzerv-stack-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${zerv_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "End-to-end encrypted group sessions behind a flat C interface (development files)
The C header zerv_stack.h, the linker name libzerv_stack.so, the pkg-config file zerv_stack.pc and
the CMake package (find_package(zerv_stack), target zerv_stack::zerv_stack).")

include(CPack)
