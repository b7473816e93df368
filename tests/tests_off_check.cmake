# cmake -DSOURCE=... -DBINARY=... -DGENERATOR=... -DMAKE_PROGRAM=... -DC_COMPILER=...
#       -DCXX_COMPILER=... -P tests_off_check.cmake
#
# Configures SOURCE with -DQ8_TESTS=OFF, as the README's quick start does, into a
# fresh folder BINARY, with GoogleTest out of reach, and fails when that build
# would hold a test program, a test fixture library or a fuzz target, registers
# a test with CTest, or lacks one of the programs an install tree holds. Only
# the configure runs; nothing is compiled.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE BINARY GENERATOR MAKE_PROGRAM C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DQ8_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with -DQ8_TESTS=OFF and no GoogleTest failed (${rc}):\n${out}\n${err}")
endif()

# Every target ninja would link: "<output>: <LANG>_<KIND>_LINKER__<target>_<config>".
execute_process(COMMAND "${MAKE_PROGRAM}" -C "${BINARY}" -t targets all
  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the targets failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(linked)
set(wrong)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^:]+): [A-Z]+_[A-Z_]*LINKER__")
    continue()
  endif()
  set(output "${CMAKE_MATCH_1}")
  get_filename_component(name "${output}" NAME)
  list(APPEND linked "${name}")
  # The monitor's probe is the one program below tests/ that stays: the
  # benchmarks listen with it.
  if((output MATCHES "^(tests|fuzz)/" AND NOT output STREQUAL "tests/q8fbmon_probe")
     OR name MATCHES "(_tests|_fuzz|fuzz_replay|fake|netmod|_nofree)")
    list(APPEND wrong "${output}")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "-DQ8_TESTS=OFF still builds:\n  ${text}")
endif()

foreach(program q8mdd q8fbmond q8md-agentd q8scan tvnrpt q8mdreport dovrin scdtool q8logcat q8pkt seccat
                liboxa_main.so libtvnprod.so oxa_mmgr.so)
  if(NOT program IN_LIST linked)
    message(FATAL_ERROR "-DQ8_TESTS=OFF does not build ${program}")
  endif()
endforeach()

if(EXISTS "${BINARY}/CTestTestfile.cmake")
  message(FATAL_ERROR "-DQ8_TESTS=OFF still registers tests (${BINARY}/CTestTestfile.cmake)")
endif()
message(STATUS "-DQ8_TESTS=OFF: ${BINARY} links only the product, its tools and the probe")
