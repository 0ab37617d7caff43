# The headless dialog model, message boxes, the notification area, URL opening and the terminal
# front-end that renders them.
perovex_library(platform_dialogs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DialogFrontEnd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MessageBox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NotifyIcon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OpenUrl.cpp
  DEPS platform_win platform_process platform_core)

perovex_tests(platform_dialogs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/DialogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MessageBoxTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DialogFrontEndTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/OpenUrlTest.cpp
  DEPS platform_dialogs)
