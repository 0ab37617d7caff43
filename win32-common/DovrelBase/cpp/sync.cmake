# Named events, worker threads, the scope lock, fault translation, signal handling, exception
# loggers and the XML text helpers.
perovex_library(dovrel_sync
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/EventManagementBlock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SysEvent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScopeLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SysThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ThreadManagementBlock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HWException.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SignalHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExceptionLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/XmlText.cpp
  DEPS dovrel_base platform_sync ruft_errors)

perovex_tests(dovrel_sync_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/SysEventTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ScopeLockTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SysThreadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/HWExceptionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ExceptionLogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/XmlTextTest.cpp
  DEPS dovrel_sync)

# Signal handling runs in child processes of its own test program.
perovex_tests(dovrel_signal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SignalHandlerTest.cpp
  DEPS dovrel_sync)
