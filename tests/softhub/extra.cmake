# The core logger's platform factory lives in velto_platform, which links before velto_core;
# naming the pair again lets the static link resolve it.
target_link_libraries(softhub_tests PRIVATE velto_core velto_platform)
