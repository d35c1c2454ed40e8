# Each folder of lib/ and src/ is one library: its *.cpp files, less tests and benchmarks.
# A main.cpp is left to the folder's own CMakeLists. Its *_test.cpp files form one GoogleTest
# binary named <library>_test, except the ones listed under PEER_TESTS (paths relative to the
# folder): tests against real peers (the kernel over TUN, wireguard-go), which can lose a
# packet when the machine is loaded. They form <library>_peer_test, and their ctest entries
# carry the label real-peer, so that only they get a second run after a failure.
#
# ctest names are GoogleTest's own (NO_PRETTY_VALUES): the name generator's text or the
# index, never a printed parameter, so a name is the same in every run.
#
# BURROW_TESTS_OF, when set, limits the test binaries to those of the listed libraries (the
# tsan preset builds only the tests that use the network thread).
function(burrow_library name)
  cmake_parse_arguments(L "" "" "LIBS;TEST_LIBS;PEER_TESTS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_fuzz|/main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
  if(NOT BURROW_TESTS OR (BURROW_TESTS_OF AND NOT name IN_LIST BURROW_TESTS_OF))
    return()
  endif()
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(peer_tests "")
  foreach(file ${L_PEER_TESTS})
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT path IN_LIST tests)
      message(FATAL_ERROR "${name}: PEER_TESTS names ${file}, which is not one of its tests")
    endif()
    list(REMOVE_ITEM tests ${path})
    list(APPEND peer_tests ${path})
  endforeach()
  if(tests)
    burrow_test_binary(${name}_test "${tests}" "${L_TEST_LIBS}")
  endif()
  if(peer_tests)
    burrow_test_binary(${name}_peer_test "${peer_tests}" "${L_TEST_LIBS}" LABELS real-peer)
  endif()
endfunction()

function(burrow_test_binary exe files libs)
  add_executable(${exe} ${files})
  string(REGEX REPLACE "_(peer_)?test$" "" library ${exe})
  target_link_libraries(${exe} PRIVATE ${library} ${libs} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 900 ${ARGN})
endfunction()
