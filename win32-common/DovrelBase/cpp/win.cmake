# Window messages: the message numbers and names, the logged send, and the folder picker dialog.
if(TARGET dovrel_base AND TARGET platform_win AND TARGET platform_ui)
  perovex_library(dovrel_win
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/WindowMessages.cpp
      ${CMAKE_CURRENT_LIST_DIR}/LoggedSendMessage.cpp
      ${CMAKE_CURRENT_LIST_DIR}/CFolderDialog.cpp
    DEPS dovrel_base platform_win platform_ui)

  perovex_tests(dovrel_win_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/WindowMessagesTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CFolderDialogTest.cpp
    DEPS dovrel_win)
endif()
