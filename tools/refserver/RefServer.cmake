# CTest fixture that runs the reference server around integration tests.
#
#   include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
#   perovex_refserver_fixture(refserver_upload STATE <dir> [HOST <address>] [PORT 443] [TLS]
#                             [CERT_DIR <dir>] [UDP_PORT <n>])
#   set_tests_properties(my_test PROPERTIES FIXTURES_REQUIRED refserver_upload)
#
# The set-up test empties STATE, starts the server in the background and waits until it listens;
# the clean-up test stops it. A test reads STATE/server.json ("url", "port", "udp_port", "ca",
# "tarvo_dir") to find it; with TLS the CA file is STATE/certs/ca.pem unless CERT_DIR is given.
# Without HOST the server takes a loopback address of its own at run time, so that two copies of
# the suite on one machine never meet.
set(PEROVEX_REFSERVER_RUN ${CMAKE_CURRENT_LIST_DIR}/run)

function(perovex_refserver_fixture name)
  if(NOT PEROVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TLS" "STATE;HOST;PORT;CERT_DIR;UDP_PORT" "" ${ARGN})
  if(NOT ARG_STATE)
    set(ARG_STATE ${CMAKE_CURRENT_BINARY_DIR}/${name}-state)
  endif()
  if(NOT ARG_HOST)
    set(ARG_HOST auto)
  endif()
  if(NOT ARG_PORT)
    set(ARG_PORT 0)
  endif()
  if(NOT ARG_UDP_PORT)
    set(ARG_UDP_PORT 31002)
  endif()
  set(options --state ${ARG_STATE} --host ${ARG_HOST} --port ${ARG_PORT} --udp-port ${ARG_UDP_PORT})
  if(ARG_TLS)
    list(APPEND options --tls)
  endif()
  if(ARG_CERT_DIR)
    list(APPEND options --cert-dir ${ARG_CERT_DIR})
  endif()
  add_test(NAME ${name}_start COMMAND python3 ${PEROVEX_REFSERVER_RUN} start --fresh ${options})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name} LABELS refserver TIMEOUT 600)
  add_test(NAME ${name}_stop COMMAND python3 ${PEROVEX_REFSERVER_RUN} stop --state ${ARG_STATE})
  set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name} LABELS refserver TIMEOUT 600)
endfunction()
