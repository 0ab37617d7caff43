# The RUFT manager, which starts and steers tvcp, in a folder of its own.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/manager)
