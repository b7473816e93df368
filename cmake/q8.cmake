# Shared helpers for the folder CMakeLists files.

# q8_library(NAME [SHARED]) builds one library from every *.cpp / *.c directly in the
# calling folder, excluding files listed after EXCLUDE.
function(q8_library name)
  cmake_parse_arguments(A "" "" "EXCLUDE;LIBS;PUBLIC_INCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${A_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC Threads::Threads ${A_LIBS})
endfunction()

# The environment of every unit and fuzz test: the engine front-end's init log
# goes to a folder of the test run's own, not to the machine's shared /tmp.
set(Q8_TEST_INIT_LOG_DIR ${CMAKE_BINARY_DIR}/Testing/initlog)
file(MAKE_DIRECTORY ${Q8_TEST_INIT_LOG_DIR})
set(Q8_TEST_ENVIRONMENT "Q8_TEST_INIT_LOG_DIR=${Q8_TEST_INIT_LOG_DIR}")

# q8_tests(NAME LIBS ...) builds <folder>/tests/*.cpp into one GoogleTest program
# registered with CTest (no target with Q8_TESTS=OFF or Q8_UNIT_TESTS=OFF:
# callers that add to the program check if(TARGET NAME)).
function(q8_tests name)
  cmake_parse_arguments(A "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs OR NOT Q8_UNIT_BUILD)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    Q8_SOURCE_DIR="${CMAKE_SOURCE_DIR}" Q8_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "unit;${A_LABELS}" TIMEOUT 300 ENVIRONMENT "${Q8_TEST_ENVIRONMENT}")
endfunction()

# Fuzz targets ---------------------------------------------------------------
#
# q8_fuzz(NAME SOURCES src... [LIBS lib...]) builds one fuzz target from sources
# in <folder>/fuzz/ into ${CMAKE_BINARY_DIR}/fuzz/NAME. With Q8_FUZZ it is a
# libFuzzer program; in every other build it links a replay driver instead, so
# the target's inputs still run in the normal and sanitizer test runs.
#
# Inputs beside the harness:
#   fuzz/corpus/NAME/   a small seed corpus the fuzz runs start from
#   fuzz/regress/NAME/  inputs that once made the target fail; kept for good
# Both are run by the CTest test fuzz.NAME (labels unit and fuzz). With
# Q8_TESTS=OFF or Q8_UNIT_TESTS=OFF no fuzz target is made.
add_custom_target(q8_fuzz_all)
if(Q8_UNIT_BUILD)
  add_library(q8_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/common/fuzz/replay_main.cpp)
endif()

function(q8_fuzz name)
  if(NOT Q8_UNIT_BUILD)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(Q8_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE q8_fuzz_replay)
  endif()
  add_dependencies(q8_fuzz_all ${name})

  set(dirs)
  foreach(kind corpus regress)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${kind}/${name})
    if(EXISTS ${dir})
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  if(dirs)
    # -runs=0: libFuzzer runs each given input once and stops; the replay driver
    # ignores options.
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${dirs})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300
      ENVIRONMENT "${Q8_TEST_ENVIRONMENT}")
  endif()
  list(JOIN dirs " " line)
  set_property(GLOBAL APPEND PROPERTY Q8_FUZZ_LINES "${name} ${line}")
endfunction()

# Writes ${CMAKE_BINARY_DIR}/fuzz/targets.txt: one line per fuzz target, its name
# then its input folders, for tests/run-fuzz.sh.
function(q8_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY Q8_FUZZ_LINES)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${text}\n")
endfunction()

# clang links the sanitizer runtimes into programs only, so a shared library
# built with them leaves their symbols to the program that loads it, which
# "-Wl,--no-undefined" refuses. In such builds the option is dropped from every
# target; the normal build keeps the check.
function(q8_sanitizer_link_fixups)
  if(NOT (Q8_SANITIZE OR Q8_FUZZ) OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  q8_drop_no_undefined(${CMAKE_SOURCE_DIR})
endfunction()

function(q8_drop_no_undefined dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(opts ${t} LINK_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts "-Wl,--no-undefined")
      set_property(TARGET ${t} PROPERTY LINK_OPTIONS "${opts}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    q8_drop_no_undefined(${sub})
  endforeach()
endfunction()

# Extra compile options for the sources of the test programs (the executables
# built into ${CMAKE_BINARY_DIR}/tests), not for the libraries they test: a CI
# build passes -O0, since test code is most of the compile time, compiles much
# faster unoptimised and does not need optimising.
set(Q8_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added to the test programs' own sources")

function(q8_test_compile_options)
  if(Q8_TEST_COMPILE_OPTIONS)
    q8_add_test_compile_options(${CMAKE_SOURCE_DIR})
  endif()
endfunction()

function(q8_add_test_compile_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND out STREQUAL "${CMAKE_BINARY_DIR}/tests")
      target_compile_options(${t} PRIVATE ${Q8_TEST_COMPILE_OPTIONS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    q8_add_test_compile_options(${sub})
  endforeach()
endfunction()
