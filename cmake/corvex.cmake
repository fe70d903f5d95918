# Helpers that keep a folder's CMakeLists.txt to a few lines.
#
#   corvex_library(DEPS corvex_platform_error fmt::fmt)
#     A static library named after the folder's path, "corvex_" and the path with "/" as
#     "_" (chain/store/backend gives corvex_chain_store_backend), from every *.cpp in the
#     folder except *_test.cpp, *_bench.cpp and *_fuzz.cpp. Its *_test.cpp files become one
#     GoogleTest binary "<path>_test" (chain_store_backend_test), run by ctest as "<path>"
#     (chain_store_backend). TEST_DEPS adds libraries that only the tests link. A folder
#     with no .cpp besides tests becomes an INTERFACE (header-only) library. The name is
#     never given: one folder, one library, one name. ISOLATED runs the test binary in a
#     network namespace of its own (corvex_isolated_test), for tests that take a fixed
#     port or look for a gateway on the local network. COST is the test's usual run time in
#     seconds, for the slow ones: ctest -j starts the costliest first, so that they run
#     beside the short ones instead of after them.
#
#   corvex_benchmark(rlp SOURCES rlp_bench.cpp DEPS corvex_chain_rlp)
#     A Google Benchmark binary "bench_rlp"; `make bench` runs every one.
#
#   corvex_fuzzer(rlp_decode SOURCES rlp_decode.cpp DEPS corvex_chain_rlp)
#     A libFuzzer target with CORVEX_FUZZ=ON; otherwise a binary that replays the
#     folder corpus/ beside it (when present) as a ctest case, so targets never rot.
#
#   corvex_isolated_test(NAME tests_ombrel COMMAND tests_ombrel_test --gtest_color=no)
#     A ctest case run in a network namespace of its own (below).
#
#   corvex_test_executable(tests_flarn_test)
#     The build rules of a test or corpus-replay binary's own sources (below); test
#     binaries made with add_executable() call it, corvex_library() and corvex_fuzzer()
#     call it for theirs.
#
#   corvex_add_subdirs([SKIP dir...])
#     add_subdirectory() for each immediate sub-folder that has a CMakeLists.txt.

function(corvex_add_subdirs)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(NOT child IN_LIST ARG_SKIP AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The folder's path below the source root with "/" as "_": chain/store/backend gives
# chain_store_backend.
function(corvex_folder_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# With CORVEX_UNITY, the C++ sources of `target` in batches of CORVEX_UNITY_BATCH, each
# compiled as one file that includes them by their path below the source root. CMake's own
# unity files name the sources by absolute path, so their text, and ccache's key, differs
# from clone to clone; these are the same in every clone. A source with compile definitions
# or options of its own, or marked SKIP_UNITY_BUILD_INCLUSION, is compiled alone. Runs when
# the folder's CMakeLists.txt has been read (deferred), so that it sees such properties.
function(corvex_unity_batches target)
  get_target_property(srcs ${target} SOURCES)
  set(batchable)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(defs OR opts OR skip)
      continue()
    endif()
    list(APPEND batchable ${src})
  endforeach()
  list(LENGTH batchable n)
  if(n LESS 2)
    return()
  endif()
  set(count 0)
  set(batch 0)
  set(content "")
  set(batches)
  foreach(src IN LISTS batchable)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL CORVEX_UNITY_BATCH)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
      list(APPEND batches ${out})
      math(EXPR batch "${batch} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  if(count GREATER 0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
    list(APPEND batches ${out})
  endif()
  set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# A test binary's own sources (the tests, their helpers, a fuzz target's replay) compile at
# -O1 in the optimised builds, and in batches with CORVEX_UNITY. They only drive the
# libraries, which keep the build type's optimisation; the test sources are more than half
# of a cold build, and -O1 compiles them in about four fifths of -O2's time.
function(corvex_test_executable target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(CORVEX_UNITY)
    # The name is written into the call: a deferred call reads variables when it runs.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL corvex_unity_batches [[${target}]])")
  endif()
endfunction()

function(corvex_library)
  if(ARGN)
    list(GET ARGN 0 first)
    if(NOT first MATCHES "^(DEPS|TEST_DEPS|SOURCES|EXCLUDE|TIMEOUT|COST|ISOLATED)$")
      message(FATAL_ERROR "corvex_library(${first} ...): the folder names the library; "
                          "drop the name")
    endif()
  endif()
  cmake_parse_arguments(ARG "ISOLATED" "TIMEOUT;COST" "DEPS;TEST_DEPS;SOURCES;EXCLUDE" ${ARGN})
  corvex_folder_name(name)
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
    foreach(ex ${ARG_EXCLUDE})
      list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
  endif()
  set(target corvex_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
    if(CORVEX_UNITY)
      # The name is written into the call: a deferred call reads variables when it runs.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL corvex_unity_batches [[${target}]])")
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    add_executable(${name}_test ${tests})
    corvex_test_executable(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${target} ${ARG_TEST_DEPS} corvex_platform_testkit
                          GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_ISOLATED)
      corvex_isolated_test(NAME ${name} COMMAND ${name}_test --gtest_color=no
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    else()
      add_test(NAME ${name} COMMAND ${name}_test --gtest_color=no
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    if(ARG_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    else()
      set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    endif()
    if(ARG_COST)
      set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
    endif()
  endif()
endfunction()

function(corvex_benchmark name)
  if(NOT CORVEX_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark corvex_platform_testkit)
  set_property(GLOBAL APPEND PROPERTY CORVEX_BENCHMARKS bench_${name})
endfunction()

function(corvex_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(CORVEX_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} corvex_fuzz_replay_main)
    corvex_test_executable(fuzz_${name})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    if(IS_DIRECTORY ${corpus})
      add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${corpus})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVEX_FUZZERS fuzz_${name})
endfunction()

# corvex_isolated_test(NAME tests_ombrel COMMAND tests_ombrel_test --gtest_color=no ...)
#   add_test() whose command runs in a network namespace of its own (tests/netns/isolate.sh):
#   loopback and one private address, so the programs it starts take their default ports
#   without racing other tests and send nothing beyond the machine. WORKING_DIRECTORY may
#   follow. Where namespaces cannot be made the test is reported as skipped, with the
#   reason in its output.
function(corvex_isolated_test)
  cmake_parse_arguments(ARG "" "NAME;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  list(GET ARG_COMMAND 0 program)
  list(REMOVE_AT ARG_COMMAND 0)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND sh ${CMAKE_SOURCE_DIR}/tests/netns/isolate.sh ${program}
           ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
