# Base library: logging, settings, file and system utilities, timing. The other fragments of this
# folder add their concerns to the same library.
perovex_library(dovrel_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StringFormat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogAppender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConsoleLogAppender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConsoleWriter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileLogAppender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LogCategories.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StopWatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RateWindow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BaseSettings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BaseSettingsValues.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BaseSettingsControl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ErrorText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileHandle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SysUtil.cpp
  DEPS platform_core platform_registry)

perovex_tests(dovrel_base_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/LogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LogRotationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/BaseSettingsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SysUtilTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/StopWatchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RateWindowTest.cpp
  DEPS dovrel_base dovrel_test_support)

if(PEROVEX_TESTS)
  # Loggers that keep their lines, temporary folders and settings for the tests of the base
  # library and of the layers above it.
  perovex_library(dovrel_test_support
    FOLDER ${CMAKE_CURRENT_LIST_DIR}/tests
    DEPS dovrel_base perovex_test_support GTest::gtest)
endif()
