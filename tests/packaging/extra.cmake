# The installable library and executable: exported symbols, version, and a host application
# built against an installed tree (pkg-config and find_package).
add_test(NAME packaging_exports
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:tavlo_shared>
                 libtavlo.so.${PROJECT_VERSION_MAJOR})
add_test(NAME packaging_version COMMAND $<TARGET_FILE:tavlo_exe> --version)
set_tests_properties(packaging_version PROPERTIES PASS_REGULAR_EXPRESSION "^tavlo ${PROJECT_VERSION}\n$")
# The library and development files into a staging prefix, the example host against them (a
# plain host cannot load a sanitizer build's library: its runtime must come first).
if(TAVLO_SANITIZE)
  return()
endif()
set(_stage ${PROJECT_BINARY_DIR}/packaging-test)
add_test(NAME packaging_host_build
         COMMAND bash -c "rm -rf '${_stage}' && \
cmake --install '${PROJECT_BINARY_DIR}' --prefix '${_stage}/prefix' --component library >/dev/null && \
cmake --install '${PROJECT_BINARY_DIR}' --prefix '${_stage}/prefix' --component development >/dev/null && \
bash '${PROJECT_SOURCE_DIR}/scripts/check-host-build.sh' '${_stage}/prefix' '${_stage}/work'")
set_tests_properties(packaging_host_build PROPERTIES TIMEOUT 300)
