# orvanta_unity_sources(<out> <target> <sources>...)
#
# With ORVANTA_UNITY (the test tree has it), a target's sources are compiled
# in batches of ORVANTA_UNITY_BATCH: one generated source per batch includes
# them in their order. A file compiled with its neighbours costs a fraction
# of its own compilation: the headers they share are read, and their inline
# and template code compiled, once per batch instead of once per file.
# The batch includes its files by paths relative to itself, so that the
# compiler cache, which sees paths relative to the tree, serves every clone.
# Every *.cpp in a folder's library is compiled with its neighbours, so names
# at file scope (unnamed namespaces, statics) must differ across the files of
# a library. <out> gets the batch sources.
option(ORVANTA_UNITY "Compile each library's sources in batches" OFF)
set(ORVANTA_UNITY_BATCH 8 CACHE STRING "Sources per batch with ORVANTA_UNITY")
set(ORVANTA_UNITY_DIR unity)

# orvanta_unity_include(<out> <file>): the line that includes <file> (a path
# relative to the current source folder, or absolute) from a batch.
function(orvanta_unity_include out file)
  get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR}/${ORVANTA_UNITY_DIR} ${abs})
  set(${out} "#include \"${rel}\"\n" PARENT_SCOPE)
endfunction()

# orvanta_unity_batches(<out> <name> <texts>...): writes the texts, one per
# source, in batches of ORVANTA_UNITY_BATCH as <name>_<n>.cpp; <out> gets
# the batches' paths.
function(orvanta_unity_batches out name)
  set(batches)
  list(LENGTH ARGN total)
  math(EXPR last "${total} - 1")
  foreach(first RANGE 0 ${last} ${ORVANTA_UNITY_BATCH})
    list(SUBLIST ARGN ${first} ${ORVANTA_UNITY_BATCH} texts)
    string(JOIN "" content ${texts})
    list(LENGTH batches index)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${ORVANTA_UNITY_DIR}/${name}_${index}.cpp)
    # Written only when it changes, so a new configuration rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batches ${batch})
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(orvanta_unity_sources out target)
  if(NOT ORVANTA_UNITY OR NOT ARGN)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(texts)
  foreach(src ${ARGN})
    orvanta_unity_include(line ${src})
    list(APPEND texts "${line}")
  endforeach()
  orvanta_unity_batches(batches ${target} ${texts})
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# orvanta_add_library(<name> DIR <dir> [DIRS <more dirs>] [SOURCES <files>]
#                     [TESTS <files>] [EXCLUDE <files>] [DEPS <libs>]
#                     [TEST_DEPS <libs>] [PCH <headers>])
#
# One static library per source folder: every *.cpp of DIR (and DIRS) that is
# not a *_test.cpp, plus SOURCES, minus EXCLUDE (paths relative to src/).
# The folder's *_test.cpp files, plus TESTS, form one test binary <name>_test,
# run by ctest with the source tree's root as working directory.
function(orvanta_add_library name)
  cmake_parse_arguments(A "" "" "DIR;DIRS;SOURCES;TESTS;EXCLUDE;DEPS;TEST_DEPS;PCH" ${ARGN})
  set(srcs)
  set(tests)
  foreach(d ${A_DIR} ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp)
    file(GLOB t CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*_test.cpp)
    if(t)
      list(REMOVE_ITEM s ${t})
    endif()
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
  endforeach()
  foreach(x ${A_SOURCES})
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/src/${x})
  endforeach()
  foreach(x ${A_TESTS})
    list(APPEND tests ${PROJECT_SOURCE_DIR}/src/${x})
  endforeach()
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/src/${x})
    list(REMOVE_ITEM tests ${PROJECT_SOURCE_DIR}/src/${x})
  endforeach()
  list(REMOVE_DUPLICATES srcs)
  orvanta_unity_sources(srcs ${name} ${srcs})
  orvanta_unity_sources(tests ${name}_test ${tests})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    orvanta_warnings(${name})
    if(A_PCH)
      target_precompile_headers(${name} PRIVATE ${A_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS} platform_testing
                          GTest::gmock_main)
    orvanta_warnings(${name}_test)
    orvanta_test_code(${name}_test)
    if(A_PCH)
      target_precompile_headers(${name}_test PRIVATE ${A_PCH})
    endif()
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVANTA_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# orvanta_modules(<out_sources> <out_tests> <dir> <modules>...)
#
# The files of a list of modules of folder <dir> (relative to src/). A module
# `m` is m.cpp, or the header m.h when written `m.h` (a module without a
# source of its own); its m_test.cpp, if there is one, is a test. A listed
# module whose file is missing stops the configuration.
function(orvanta_modules out_sources out_tests dir)
  set(srcs)
  set(tests)
  foreach(m ${ARGN})
    string(REGEX REPLACE "\\.h$" "" base ${m})
    if(m MATCHES "\\.h$")
      set(file ${dir}/${m})
    else()
      set(file ${dir}/${m}.cpp)
      list(APPEND srcs ${file})
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${file})
      message(FATAL_ERROR "src/${file} is listed in src/CMakeLists.txt but does not exist: "
                          "remove `${m}` from its list, or restore the file")
    endif()
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${dir}/${base}_test.cpp)
      list(APPEND tests ${dir}/${base}_test.cpp)
    endif()
  endforeach()
  set(${out_sources} ${srcs} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# orvanta_check_listed(<dir> <files>...)
#
# Stops the configuration if a source of folder <dir> (relative to src/) is not
# among <files>: a file of a folder whose modules are listed by hand must be
# listed, or it would be left out of every library without a word.
function(orvanta_check_listed dir)
  file(GLOB all CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  foreach(f ${all})
    if(NOT f IN_LIST ARGN)
      message(FATAL_ERROR "src/${f} is in no module list of src/CMakeLists.txt: "
                          "add its module to the list of the library it belongs to")
    endif()
  endforeach()
endfunction()
