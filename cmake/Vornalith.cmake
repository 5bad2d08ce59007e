# Helpers shared by every folder's CMakeLists.txt.

set(VORNALITH_FUZZ_DRIVER ${CMAKE_CURRENT_LIST_DIR}/fuzz_driver.cpp)
set(VORNALITH_ASIO_HEADERS <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp>)

# vornalith_test_timeout(out seconds): a test's whole time limit in seconds times the tests' time
# scale (VORNALITH_TEST_TIME_SCALE, read when the build is configured, rounded up to a whole
# factor), so that the limits of the waits inside a test stay within it.
function(vornalith_test_timeout out seconds)
  set(factor 1)
  if("$ENV{VORNALITH_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(factor ${CMAKE_MATCH_1})
    set(fraction "${CMAKE_MATCH_3}")
    if(fraction MATCHES "[1-9]")
      math(EXPR factor "${factor} + 1")
    endif()
    if(factor LESS 1)
      set(factor 1)
    endif()
  endif()
  math(EXPR scaled "${seconds} * ${factor}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# vornalith_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [NO_SANITIZE] [TSAN] [TIMEOUT s]
#                [LOCKS ...])
# One CTest test per GoogleTest binary. NO_SANITIZE or the label interop keeps it out of the
# sanitizer builds (for tests that drive outside programs); TSAN also builds and runs it under
# ThreadSanitizer. LOCKS names what the test cannot share with another test at the same time
# (CTest's RESOURCE_LOCK): `desktop` for the binaries that start compositors and X desktops with
# their clients, `browser` for those that start chromium.
#
# A test's own sources are compiled without optimisation: they are mostly calls into the libraries
# (which keep the build's optimisation) and GoogleTest's macros, and optimising Asio's coroutine
# frames and GoogleTest's templates took a third of their compile time for no speed a test needs.
set(VORNALITH_TEST_OPTIMIZE -O0)

# A test that uses Asio shares one precompiled header of Asio, Beast and GoogleTest, made once by
# vornalith_test_pch with exactly the flags of a test's own sources (GCC refuses a header made with
# other optimisation, definitions or code model, and says so under -Winvalid-pch).
function(vornalith_links_asio out)
  set(found FALSE)
  set(pending ${ARGN})
  set(seen)
  while(pending AND NOT found)
    list(POP_FRONT pending lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib STREQUAL "vornalith_asio_impl")
      set(found TRUE)
    else()
      get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND pending ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vornalith_test_pch_owner)
  if(TARGET vornalith_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The owner of the tests' shared precompiled header.\n")
  endif()
  add_library(vornalith_test_pch OBJECT ${src})
  # Test binaries are position-independent executables: the header is made the same way.
  set_target_properties(vornalith_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
  target_compile_options(vornalith_test_pch PRIVATE -fPIE ${VORNALITH_TEST_OPTIMIZE})
  target_link_libraries(vornalith_test_pch PUBLIC vornalith_asio_impl GTest::gtest GTest::gmock)
  target_precompile_headers(vornalith_test_pch PRIVATE ${VORNALITH_ASIO_HEADERS} <gtest/gtest.h>
                            <gmock/gmock.h>)
endfunction()

function(vornalith_test)
  cmake_parse_arguments(T "NO_SANITIZE;TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  # The sanitizer builds don't run tests against outside peers (label interop): they aren't built.
  if(VORNALITH_SANITIZE AND (T_NO_SANITIZE OR "interop" IN_LIST T_LABELS))
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${VORNALITH_TEST_OPTIMIZE})
  vornalith_links_asio(uses_asio ${T_LIBS})
  if(uses_asio)
    vornalith_test_pch_owner()
    target_precompile_headers(${T_NAME} REUSE_FROM vornalith_test_pch)
  endif()
  # Tests run from the build root: with CCACHE_BASEDIR, __FILE__ is relative to it.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(labels ${T_LABELS})
  if(T_NO_SANITIZE)
    list(APPEND labels no-sanitize)
  endif()
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  if(labels)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  vornalith_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LOCKS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  add_dependencies(all_tests ${T_NAME})
endfunction()

# vornalith_fuzz(NAME n SOURCES ... [LIBS ...] [RUNS n])
# A libFuzzer target (LLVMFuzzerTestOneInput). With VORNALITH_FUZZ it is built with clang's libFuzzer
# into build-fuzz/fuzz/; in the sanitizer build it links a small driver that replays the seeds in
# fuzz-seeds/<n>/ and a bounded number of deterministic mutations of them under ASan and UBSan, as
# an ordinary test, which is how CI checks the parsers of outside bytes. The everyday build leaves
# them out (a replay without the sanitizers finds little a crash would not show in the sanitizer
# build, and its twenty-odd links cost CI minutes), and ThreadSanitizer has nothing to find there.
# `./dev fuzz` runs the same targets guided by coverage, for as long as it is given.
function(vornalith_fuzz)
  cmake_parse_arguments(F "" "NAME;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT VORNALITH_FUZZ AND NOT VORNALITH_SANITIZE MATCHES "address")
    return()
  endif()
  if(VORNALITH_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${F_NAME})
  else()
    set(exe ${F_NAME}_corpus)
    add_executable(${exe} ${F_SOURCES} ${VORNALITH_FUZZ_DRIVER})
    target_link_libraries(${exe} PRIVATE ${F_LIBS})
    add_test(NAME ${exe} COMMAND ${exe} ${CMAKE_SOURCE_DIR}/fuzz-seeds/${F_NAME} ${F_RUNS}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600)
    add_dependencies(all_tests ${exe})
  endif()
endfunction()

# vornalith_bench(NAME n SOURCES ... [LIBS ...]): a Google Benchmark program in build/bench/.
function(vornalith_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR VORNALITH_SANITIZE OR VORNALITH_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${B_NAME})
endfunction()

# vornalith_asio(target): the target uses Asio (and Beast). Asio and Beast are compiled once, in
# vornalith_asio_impl (rt/), and their headers are precompiled once, by the runtime kit's library
# (the first to use them), for every library that uses them.
set(VORNALITH_PCH_OWNER vornalith_rt)
function(vornalith_asio target)
  target_link_libraries(${target} PUBLIC vornalith_asio_impl)
  if(target STREQUAL VORNALITH_PCH_OWNER)
    target_precompile_headers(${target} PRIVATE ${VORNALITH_ASIO_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${VORNALITH_PCH_OWNER})
  endif()
endfunction()

# vornalith_glob_library(name DIRS d... [LIBS ...]): a static library of every .cpp in the folders
# (relative to the calling folder). Used where several areas share one library.
function(vornalith_glob_library name)
  cmake_parse_arguments(G "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(d ${G_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${G_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${G_LIBS})
  endif()
endfunction()

# vornalith_glob_tests(name DIR d [LIBS ...] [other vornalith_test options]): one test binary of every
# *_test.cpp in the folder, when there is any.
function(vornalith_glob_tests name)
  cmake_parse_arguments(G "" "DIR" "" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${G_DIR}/*_test.cpp)
  if(found)
    vornalith_test(NAME ${name} SOURCES ${found} ${G_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# vornalith_glob_fuzz(DIR d [LIBS ...] [FEW_RUNS name...]): one fuzz target per .cpp in the folder,
# named after the file. The corpus tests of the targets named in FEW_RUNS, whose every input costs
# milliseconds (a handshake), replay their seeds with VORNALITH_FEW_FUZZ_RUNS mutations only.
set(VORNALITH_FEW_FUZZ_RUNS 500)
function(vornalith_glob_fuzz)
  cmake_parse_arguments(G "" "DIR" "LIBS;FEW_RUNS" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${G_DIR}/*.cpp)
  foreach(f ${found})
    get_filename_component(n ${f} NAME_WE)
    if(n IN_LIST G_FEW_RUNS)
      vornalith_fuzz(NAME ${n} SOURCES ${f} LIBS ${G_LIBS} RUNS ${VORNALITH_FEW_FUZZ_RUNS})
    else()
      vornalith_fuzz(NAME ${n} SOURCES ${f} LIBS ${G_LIBS})
    endif()
  endforeach()
endfunction()
