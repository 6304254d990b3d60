# The example host application (examples/HostApp.cc) run against the simulated cloud and BLE
# daemon: it drives the hub from its own thread through the facade, two accounts at once.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
if(TAVLO_BUILD_EXAMPLES)
  add_test(NAME example_HostApp
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/example_host_test.py -v)
  set_tests_properties(example_HostApp PROPERTIES
    ENVIRONMENT "TAVLO_EXAMPLE=${PROJECT_BINARY_DIR}/examples/tavlo_host_example;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    SKIP_REGULAR_EXPRESSION "skipped '"
    TIMEOUT 600)
  # The same example hands Wi-Fi credentials to a simulated target hub and fetches its networks.
  add_test(NAME example_WifiHandOver
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/example_wifi_test.py -v)
  set_tests_properties(example_WifiHandOver PROPERTIES
    ENVIRONMENT "TAVLO_EXAMPLE=${PROJECT_BINARY_DIR}/examples/tavlo_host_example;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    SKIP_REGULAR_EXPRESSION "skipped '"
    TIMEOUT 600)
endif()
