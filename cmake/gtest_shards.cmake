# Run after a test binary is linked: writes the CTest tests that run it, as gtest shards of about
# TESTS_PER_SHARD tests each (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX). Starting a sanitized test
# binary costs a third of a second, more than most tests take, so one process per test would
# spend most of the run starting processes; gtest deals the tests out to the shards in turn, so
# the slow tests of one suite (the crash sweeps) spread over several shards.
#
# Inputs: BINARY, OUTPUT (the CTest include file), ENVIRONMENT (NAME=VALUE), TIMEOUT (seconds),
# TESTS_PER_SHARD.
execute_process(COMMAND "${BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${rc}):\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(tests 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  [^ ]")  # test names are indented under their suite
    math(EXPR tests "${tests} + 1")
  endif()
endforeach()
math(EXPR shards "(${tests} + ${TESTS_PER_SHARD} - 1) / ${TESTS_PER_SHARD}")
if(shards LESS 1)
  set(shards 1)
endif()
get_filename_component(name "${BINARY}" NAME)
set(script "")
math(EXPR last "${shards} - 1")
foreach(i RANGE ${last})
  math(EXPR n "${i} + 1")
  set(test "${name}:${n}/${shards}")
  string(APPEND script
    "add_test([==[${test}]==] \"${BINARY}\")\n"
    "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT} LABELS ${name} ENVIRONMENT "
    "[==[${ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}]==])\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
