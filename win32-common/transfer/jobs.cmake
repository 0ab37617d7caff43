# The job framework (jobs, queues, executers), the transfer-method policy, the transfer
# parameters and the readers of single values out of the server's XML replies.

# The XML readers sit below the RUFT parameters, which read the set-up reply with them.
perovex_library(transfer_xml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/XmlTagReader.cpp
  DEPS platform_core)

set(transfer_jobs_sources
  ${CMAKE_CURRENT_LIST_DIR}/CJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CActionEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CJobExecuter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CMThreadedJobQ.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroTransferPolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XferParameters.cpp)
# What the jobs ask of their transfer manager (CZantroConnectMgrJobManager.cpp) is built into the
# manager's library (manager.cmake), which sits above this one.

perovex_library(transfer_jobs
  SOURCES ${transfer_jobs_sources}
  DEPS dovrel_base dovrel_sync ruft_parameters ruft_errors transfer_xml platform_core platform_win)

perovex_tests(transfer_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/JobQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/JobTest.cpp
  DEPS transfer_jobs
  LABELS jobs
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/jobs-tests-registry)

# The manager-facing operations of the jobs, against a stand-in manager (its folder comes first,
# so the stand-in is the manager these sources see).
perovex_tests(transfer_manager_job_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ManagerJobTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrJobManager.cpp
  DEPS transfer_jobs
  LABELS jobs
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/jobs-tests-registry)
if(TARGET transfer_manager_job_tests)
  target_include_directories(transfer_manager_job_tests BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/fake_manager)
endif()

perovex_tests(transfer_policy_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/XmlTagReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroTransferPolicyTest.cpp
  DEPS transfer_jobs
  LABELS jobs
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/jobs-tests-registry)
