# Fuzz targets: libFuzzer programs that feed a parser or a masker endless generated inputs
# and stop at the first crash, sanitizer report or broken promise. Each lives beside the tests
# of the module it checks, as <name>.cpp defining LLVMFuzzerTestOneInput, with its seed inputs
# (one small file each, the shapes worth starting from) in the folder <name>/ next to it, and
# is declared in the tests.cmake of that folder:
#
#   kestrova_fuzz_target(json_fuzz ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp
#     SOURCES ${PROJECT_SOURCE_DIR}/core/src/json.cpp ${PROJECT_SOURCE_DIR}/core/src/error.cpp
#     LIBS nlohmann_json::nlohmann_json)
#
# SOURCES are the module sources the target needs, compiled again for it; LIBS are libraries
# (the system's, never the project's g++-built ones, which carry no fuzzer instrumentation);
# INCLUDES adds header folders to core/include and app/include. The target is built by clang
# with the fuzzer and the address and undefined-behaviour sanitizers (cmake/clang_fuzz.sh),
# whatever the preset, and runs as the test fuzz.<name> (label "fuzz") for
# KESTROVA_FUZZ_SECONDS or KESTROVA_FUZZ_RUNS inputs, whichever comes first. The inputs it
# finds worth keeping collect in <build>/tests/<name>.corpus; a failing input is saved as
# <build>/tests/<name>-crash-… and can be run again with `<build>/tests/<name> <file>`. A longer
# session: `cmake -DKESTROVA_FUZZ_SECONDS=3600 …` and `ctest -L fuzz`, or the program itself
# with libFuzzer's options.

find_program(KESTROVA_FUZZ_CLANG NAMES clang++-16 DOC "The clang that builds the fuzz targets")
find_program(KESTROVA_FUZZ_SYMBOLIZER NAMES llvm-symbolizer-16 DOC "Names the frames of a fuzz target's reports")
set(KESTROVA_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the test suite, in seconds")
set(KESTROVA_FUZZ_RUNS 5000000 CACHE STRING "How many inputs each fuzz target runs at most in the test suite")

function(kestrova_fuzz_target name harness)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT KESTROVA_FUZZ_CLANG)
    message(FATAL_ERROR "clang++-16 builds the fuzz targets and was not found: run scripts/setup")
  endif()
  add_executable(${name} ${harness} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/include ${PROJECT_SOURCE_DIR}/app/include
    ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/clang_fuzz.sh ${KESTROVA_FUZZ_CLANG})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}" CXX_LINKER_LAUNCHER "${launcher}")

  get_filename_component(folder ${harness} DIRECTORY)
  get_filename_component(stem ${harness} NAME_WE)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  # New inputs go to the first folder, so the seeds in the source tree are only read.
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${KESTROVA_FUZZ_SECONDS} -runs=${KESTROVA_FUZZ_RUNS} -timeout=30
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-
      ${corpus} ${folder}/${stem})
  math(EXPR limit "${KESTROVA_FUZZ_SECONDS} * 3 + 60")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit}
    ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1;ASAN_SYMBOLIZER_PATH=${KESTROVA_FUZZ_SYMBOLIZER}")
endfunction()
