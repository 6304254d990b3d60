# End-to-end tests of the real executable between the simulated cloud (stream service with TLS
# and zlib) and the simulated BLE daemon: one ctest entry per test class so they run in parallel.
# Each class starts its own simulators and hub on free loopback ports.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# One ctest entry |name| running |script| of this folder (further arguments go to the script);
# called from this file only, where CMAKE_CURRENT_LIST_DIR is this folder.
function(tavlo_e2e_test name script)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/${script} -v ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TAVLO_BINARY=${PROJECT_BINARY_DIR}/tavlo;TAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    SKIP_REGULAR_EXPRESSION "skipped '"
    TIMEOUT 600)
endfunction()

foreach(_class StreamSessionTest DeviceCommandTest LinkingTest RelinkTest HeartbeatTest DropTest
               OutageTest OutageExpiryTest StatusViewTest StatusStopTest StatusOutageTest)
  tavlo_e2e_test(e2e_${_class} hub_e2e_test.py ${_class})
endforeach()

# The soak test's short version (faults for TAVLO_SOAK_SECONDS, 25 by default; about a minute
# with start-up and drain). A long run: see the README.
tavlo_e2e_test(e2e_soak soak_test.py)

# Firmware updates end to end: downloads from the simulated cloud, transfers to simulated
# peripherals of both transfer versions.
foreach(_class OtaTransferTest OtaDownloadTest)
  tavlo_e2e_test(e2e_${_class} ota_e2e_test.py ${_class})
endforeach()
