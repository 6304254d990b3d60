# End-to-end tests: the real executable against the simulated cloud, one ctest entry per test
# class so they run in parallel. Each class starts its own simulator on a free port.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(_class AssociationTest AssociationFailureTest HubRunTest)
  add_test(NAME app_e2e_${_class}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e_association_test.py -v ${_class})
  set_tests_properties(app_e2e_${_class} PROPERTIES
    ENVIRONMENT "TAVLO_BINARY=${PROJECT_BINARY_DIR}/tavlo;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT 600)
endforeach()
