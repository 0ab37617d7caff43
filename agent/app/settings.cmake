# The settings dialog, the log bundle and the upgrade check, tested against a TLS reference server
# on port 443 of a loopback address of its own.
if(PEROVEX_TESTS)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  set(agent_settings_refserver_state ${CMAKE_CURRENT_BINARY_DIR}/settings-refserver)
  perovex_refserver_fixture(agent_settings_refserver STATE ${agent_settings_refserver_state}
                            PORT 443 TLS UDP_PORT -1)
endif()

perovex_tests(agent_settings_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CStatusWindowTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/UpgradeThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CSettingsDlgTest.cpp
  DEPS agent_app perovex_test_support
  LABELS app
  PROPERTIES FIXTURES_REQUIRED agent_settings_refserver RESOURCE_LOCK agent_settings_refserver TIMEOUT 120)
if(TARGET agent_settings_tests)
  target_compile_definitions(agent_settings_tests PRIVATE
    SETTINGS_REFSERVER_STATE="${agent_settings_refserver_state}")
endif()

# The guided dialog on a pseudo-terminal, as a person at the keyboard answers it.
if(PEROVEX_TESTS AND TARGET Pellum)
  add_test(NAME agent_app_settings_terminal
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/tests/SettingsTerminalTest.py --pellum $<TARGET_FILE:Pellum>)
  set_tests_properties(agent_app_settings_terminal PROPERTIES LABELS "app;integration" TIMEOUT 120)
endif()
