# The RUFT layer: the persistent session, its event callback, the manager access, the UDP
# reachability test and the RUFT file transfers the transfer engine calls, in a folder of its own.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/session)
