# End-to-end tests of the real executable between the simulated cloud (stream service with TLS
# and zlib) and the simulated BLE daemon: one ctest entry per test class so they run in parallel.
# Each class starts its own simulators and hub on free loopback ports.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(_class StreamSessionTest DeviceCommandTest LinkingTest RelinkTest HeartbeatTest DropTest
               OutageTest OutageExpiryTest StatusViewTest StatusStopTest StatusOutageTest)
  add_test(NAME e2e_${_class}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/hub_e2e_test.py -v ${_class})
  set_tests_properties(e2e_${_class} PROPERTIES
    ENVIRONMENT "TAVLO_BINARY=${PROJECT_BINARY_DIR}/tavlo;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    SKIP_REGULAR_EXPRESSION "skipped '"
    TIMEOUT 600)
endforeach()

# The soak test's short version (faults for TAVLO_SOAK_SECONDS, 25 by default; about a minute
# with start-up and drain). A long run: see the README.
add_test(NAME e2e_soak COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/soak_test.py -v)
set_tests_properties(e2e_soak PROPERTIES
  ENVIRONMENT "TAVLO_BINARY=${PROJECT_BINARY_DIR}/tavlo;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  SKIP_REGULAR_EXPRESSION "skipped '"
  TIMEOUT 600)

# Firmware updates end to end: downloads from the simulated cloud, transfers to simulated
# peripherals of both transfer versions.
foreach(_class OtaTransferTest OtaDownloadTest)
  add_test(NAME e2e_${_class}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ota_e2e_test.py -v ${_class})
  set_tests_properties(e2e_${_class} PROPERTIES
    ENVIRONMENT "TAVLO_BINARY=${PROJECT_BINARY_DIR}/tavlo;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    SKIP_REGULAR_EXPRESSION "skipped '"
    TIMEOUT 600)
endforeach()
