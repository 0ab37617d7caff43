# Window messages: the message numbers and names, the logged send, and the folder picker dialog.
target_sources(dovrel_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WindowMessages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoggedSendMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFolderDialog.cpp)
target_link_libraries(dovrel_base PUBLIC platform_win platform_ui)
# The former library name of these concerns.
add_library(dovrel_win ALIAS dovrel_base)

perovex_tests(dovrel_win_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/WindowMessagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CFolderDialogTest.cpp
  DEPS dovrel_base dovrel_test_support)
