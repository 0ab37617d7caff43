# Named events, worker threads, the scope lock, fault translation, signal handling, exception
# loggers, the XML text helpers and the readers of single values out of the server's XML replies.
target_sources(dovrel_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EventManagementBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SysEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScopeLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SysThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadManagementBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HWException.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SignalHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExceptionLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlTagReader.cpp)
target_link_libraries(dovrel_base PUBLIC platform_sync platform_net)
# Former library names of these concerns.
add_library(dovrel_sync ALIAS dovrel_base)
add_library(transfer_xml ALIAS dovrel_base)

perovex_tests(dovrel_sync_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/SysEventTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ScopeLockTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SysThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/HWExceptionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ExceptionLogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/XmlTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/XmlTagReaderTest.cpp
  DEPS dovrel_base dovrel_test_support)

# Signal handling runs in child processes of its own test program.
perovex_tests(dovrel_signal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SignalHandlerTest.cpp
  DEPS dovrel_base dovrel_test_support)
