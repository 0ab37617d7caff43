# End to end: Pellum on a finder transfer file from the reference server, over TLS on loopback,
# answered on a pseudo-terminal; the server rebuilds the uploaded samples byte for byte.
if(PEROVEX_TESTS AND TARGET Pellum)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  set(agent_app_e2e_state ${CMAKE_CURRENT_BINARY_DIR}/e2e-refserver)
  perovex_refserver_fixture(agent_app_e2e_server
    STATE ${agent_app_e2e_state} PORT 443 TLS UDP_PORT -1)
  add_test(NAME agent_app_upload_end_to_end
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/tests/UploadEndToEndTest.py
            --pellum $<TARGET_FILE:Pellum>
            --refserver ${PROJECT_SOURCE_DIR}/tools/refserver/run
            --state ${agent_app_e2e_state})
  set_tests_properties(agent_app_upload_end_to_end PROPERTIES
    FIXTURES_REQUIRED agent_app_e2e_server
    LABELS "app;integration"
    TIMEOUT 600)
endif()

# Pellum as a program: exit statuses per kind of failure, Ctrl-C on a pseudo-terminal while it
# waits on a stalled server, the end of a finished download and the progress line's width. It takes
# two more loopback addresses of its own (nothing listens on one, a full accept queue on the other).
if(PEROVEX_TESTS AND TARGET Pellum)
  set(agent_app_exit_state ${CMAKE_CURRENT_BINARY_DIR}/exit-refserver)
  perovex_refserver_fixture(agent_app_exit_server
    STATE ${agent_app_exit_state} PORT 443 TLS UDP_PORT -1)
  add_test(NAME agent_app_exit_status
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/tests/PellumExitStatusTest.py
            --pellum $<TARGET_FILE:Pellum>
            --refserver ${PROJECT_SOURCE_DIR}/tools/refserver/run
            --state ${agent_app_exit_state})
  set_tests_properties(agent_app_exit_status PROPERTIES
    FIXTURES_REQUIRED agent_app_exit_server
    LABELS "app;integration"
    TIMEOUT 300)
endif()

# End to end through RUFT: the same server with RUFT parameters in its set-up reply and its
# PORTCHECK on, the tvcp stand-in on PATH; uploads and downloads carried by tvcp.
if(PEROVEX_TESTS AND TARGET Pellum)
  set(agent_app_ruft_e2e_state ${CMAKE_CURRENT_BINARY_DIR}/ruft-e2e-refserver)
  perovex_refserver_fixture(agent_app_ruft_e2e_server
    STATE ${agent_app_ruft_e2e_state} PORT 443 TLS)
  add_test(NAME agent_app_ruft_end_to_end
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/tests/RuftEndToEndTest.py
            --pellum $<TARGET_FILE:Pellum>
            --refserver ${PROJECT_SOURCE_DIR}/tools/refserver/run
            --tvcp ${PROJECT_SOURCE_DIR}/tools/tvcp/tvcp
            --state ${agent_app_ruft_e2e_state})
  set_tests_properties(agent_app_ruft_end_to_end PROPERTIES
    FIXTURES_REQUIRED agent_app_ruft_e2e_server
    LABELS "app;integration"
    TIMEOUT 900)
endif()
