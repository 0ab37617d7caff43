# Libraries and tests of the tree. Every library lives in one folder of its own and exports only
# that folder's headers, to the targets that link it: an include of a library one does not link is
# not found, so the build itself keeps the layering (docs/DEVELOPING.md, "Layout"). The test layer_check
# (tools/layers/check_layers.py) checks the rest (no cycle, nothing upward) as a test of the suite.

# The include path of a folder: its path below win32-common/ or agent/ when it lies there
# (DovrelBase/cpp, transfer/http, output, app), else its path below the repository
# (platform/net, tools/testsupport).
function(perovex_include_path folder out)
  file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${folder})
  string(REGEX REPLACE "^(win32-common|agent)/" "" path "${path}")
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# Makes ${PROJECT_BINARY_DIR}/include/<target>/<include path of folder>/ hold a link to each header
# directly in `folder` (not those of folders below it, which belong to libraries of their own) and
# returns the include root to give the target.
function(perovex_header_links target folder out)
  perovex_include_path(${folder} path)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${path})
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${path}/${name} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# perovex_library(NAME [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [FOLDER dir])
# A static library of one folder (FOLDER, by default the folder of the calling CMake file), or a
# header-only one when it has no sources. Its headers are included by their folder's path
# ("transfer/http/CZantroConnect.h"); DEPS are the libraries it uses, linked PUBLIC so that their
# headers reach it and whatever links it. PRIVATE_DEPS are outside libraries it uses in its sources
# only: they are linked, but their headers do not reach its users (a user that includes them too
# links them itself).
function(perovex_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${CMAKE_CURRENT_LIST_DIR})
  endif()
  perovex_header_links(${name} ${ARG_FOLDER} root)
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  set_property(TARGET ${name} PROPERTY PEROVEX_FOLDER ${ARG_FOLDER})
  set_property(GLOBAL APPEND PROPERTY PEROVEX_LIBRARIES ${name})
endfunction()

# perovex_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
# A GoogleTest executable beside the code it tests; every case becomes a CTest test. It sees the
# headers of its own folder (the first source's) and of what it links.
function(perovex_tests name)
  if(NOT PEROVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  list(GET ARG_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(folder ${first} DIRECTORY)
  perovex_header_links(${name} ${folder} root)
  target_include_directories(${name} PRIVATE ${root})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PEROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PEROVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props ${ARG_PROPERTIES})
  # The scratch files and logs of a test program that does not choose its own folder stay in the
  # build folder, not in the machine's temporary folder.
  if(NOT "ENVIRONMENT_MODIFICATION" IN_LIST props)
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}-tmp)
    file(MAKE_DIRECTORY ${scratch})
    list(APPEND props ENVIRONMENT_MODIFICATION TMPDIR=set:${scratch})
  endif()
  # Last: the discovery script takes a second label as a property name of its own, so a test
  # program listed under several labels carries the first.
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# perovex_python_test(NAME name COMMAND <script> | -m <module> [arguments...])
# A Python test run by python3 through tools/testsupport/run_python_test.py, so that its skipped
# tests are seen: with CI set a skip fails the test (a peer the tests need is missing), elsewhere
# CTest shows the test as skipped and its output names each skip. Other properties are set with
# set_tests_properties() as usual.
# Every program of the command named as $<TARGET_FILE:target> is checked before the test starts: a
# test whose programs are not built fails at once, naming the targets to build.
function(perovex_python_test)
  cmake_parse_arguments(ARG "" "NAME" "COMMAND" ${ARGN})
  set(targets "")
  foreach(argument ${ARG_COMMAND})
    string(REGEX MATCHALL [[\$<TARGET_FILE:[^>]+>]] programs "${argument}")
    foreach(program ${programs})
      string(REGEX REPLACE [[^\$<TARGET_FILE:([^>]+)>$]] [[\1]] target "${program}")
      list(APPEND targets ${target})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  set(needs "")
  foreach(target ${targets})
    list(APPEND needs --needs "${target}=$<TARGET_FILE:${target}>")
  endforeach()
  add_test(NAME ${ARG_NAME}
           COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/testsupport/run_python_test.py ${needs} ${ARG_COMMAND})
  set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# The entries of the list `links` that are libraries of the tree (of the list `libraries`), each
# once, in the variable `out`.
function(perovex_tree_links links libraries out)
  set(found "")
  foreach(link ${links})
    if(TARGET ${link} AND link IN_LIST libraries)
      list(APPEND found ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes ${PROJECT_BINARY_DIR}/layers/libraries.txt for the layer check: one line per library,
# "name|folder|dependencies|sources", the dependencies being the libraries of the tree it links
# directly.
function(perovex_write_library_table)
  get_property(libraries GLOBAL PROPERTY PEROVEX_LIBRARIES)
  set(table "")
  foreach(library ${libraries})
    get_target_property(folder ${library} PEROVEX_FOLDER)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${library} LINK_LIBRARIES)
    endif()
    perovex_tree_links("${links}" "${libraries}" deps)
    set(sources "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(directory ${library} SOURCE_DIR)
      get_target_property(files ${library} SOURCES)
      foreach(file ${files})
        get_filename_component(file ${file} ABSOLUTE BASE_DIR ${directory})
        list(APPEND sources ${file})
      endforeach()
    endif()
    string(APPEND table "${library}|${folder}|${deps}|${sources}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers/libraries.txt "${table}")
endfunction()

# The executables of the directory `dir` and of those below it, appended to the variable `out`.
function(perovex_programs_below dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    perovex_programs_below(${subdirectory} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes ${PROJECT_BINARY_DIR}/layers/programs.txt for the layer check: one line per program of the
# tree (test programs, their peers, the agent, the host), "name|folder|libraries", the folder being
# that of its first source and the libraries those of the tree it links directly. A program may link
# only what the layer of its folder may use: a platform test that linked the agent fails the check.
# Call it before perovex_link_probes(), whose probes link each library whole.
function(perovex_write_program_table)
  get_property(libraries GLOBAL PROPERTY PEROVEX_LIBRARIES)
  set(programs "")
  perovex_programs_below(${PROJECT_SOURCE_DIR} programs)
  set(table "")
  foreach(program ${programs})
    get_target_property(directory ${program} SOURCE_DIR)
    get_target_property(files ${program} SOURCES)
    list(GET files 0 first)
    get_filename_component(first ${first} ABSOLUTE BASE_DIR ${directory})
    get_filename_component(folder ${first} DIRECTORY)
    get_target_property(links ${program} LINK_LIBRARIES)
    perovex_tree_links("${links}" "${libraries}" deps)
    string(APPEND table "${program}|${folder}|${deps}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers/programs.txt "${table}")
endfunction()

# A link probe per library for the layer check: a program of an empty main that links the whole of
# the library (every object file, used or not) and nothing but what the library declares it links.
# A function the library declares and calls but that only a library above it defines, or anything
# the library uses from a library it does not declare, fails the probe's link, and so the build.
# The probes are <build>/layers/probes/<library>.
function(perovex_link_probes)
  get_property(libraries GLOBAL PROPERTY PEROVEX_LIBRARIES)
  set(main ${PROJECT_SOURCE_DIR}/cmake/LinkProbe.cpp)
  set(archives "")
  foreach(library ${libraries})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    string(APPEND archives "${library}|$<TARGET_FILE:${library}>\n")
    set(probe layer_probe_${library})
    add_executable(${probe} ${main})
    target_link_libraries(${probe} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    set_target_properties(${probe} PROPERTIES
      OUTPUT_NAME ${library}
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/layers/probes)
    perovex_unlisted_program(${probe})
  endforeach()
  # The archives, for the layer check's look at which library defines what.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layers/archives.txt CONTENT "${archives}")
endfunction()

# The layer check's command line (tools/layers/check_layers.py over the tables the build writes).
function(perovex_layer_check_command out)
  set(${out} python3 ${PROJECT_SOURCE_DIR}/tools/layers/check_layers.py
      --source ${PROJECT_SOURCE_DIR} --libraries ${PROJECT_BINARY_DIR}/layers/libraries.txt
      --programs ${PROJECT_BINARY_DIR}/layers/programs.txt
      --archives ${PROJECT_BINARY_DIR}/layers/archives.txt PARENT_SCOPE)
endfunction()

# The layer check as a step of the build, after every library and program is built (it reads
# their archives): a build whose tree breaks the layers fails. It runs again when one of them
# changes, or the check itself.
function(perovex_layer_check_step)
  perovex_layer_check_command(command)
  get_property(libraries GLOBAL PROPERTY PEROVEX_LIBRARIES)
  set(programs "")
  perovex_programs_below(${PROJECT_SOURCE_DIR} programs)
  set(stamp ${PROJECT_BINARY_DIR}/layers/checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${command}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/layers/check_layers.py ${libraries} ${programs}
    COMMENT "Checking the layers of the libraries"
    VERBATIM)
  add_custom_target(layer_check_step ALL DEPENDS ${stamp})
endfunction()

# With PEROVEX_LIST_UNUSED: the link of `target` keeps no list of what it dropped or loaded, so
# that tools/unused-functions.py speaks of the programs that users and the benchmarks run, not of
# the tests' programs (which link what they test) or the layer check's probes (which load whole
# archives).
function(perovex_unlisted_program target)
  if(PEROVEX_LIST_UNUSED)
    set(launcher "${PROJECT_SOURCE_DIR}/cmake/KeepGcSections.sh;--no-listing")
    set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${launcher}" C_LINKER_LAUNCHER "${launcher}")
  endif()
endfunction()

# Every program of `directory` and the folders below it built from a tests/ folder's sources (the
# test programs and the peers they start): perovex_unlisted_program.
function(perovex_unlist_test_programs directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(type STREQUAL "EXECUTABLE" AND sources)
      list(GET sources 0 first)
      if(first MATCHES "(^|/)tests/")
        perovex_unlisted_program(${target})
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    perovex_unlist_test_programs(${subdirectory})
  endforeach()
endfunction()
