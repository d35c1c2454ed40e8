# GoogleTest and GoogleMock as GTest::gtest, GTest::gtest_main and GTest::gmock.
#
# Debian's libgtest-dev holds libraries for the build machine only. A cross build sets
# BURROW_GTEST_SOURCE to the sources Debian ships in the googletest package
# (/usr/src/googletest) and compiles them for the target along with the tests.
set(BURROW_GTEST_SOURCE "" CACHE PATH
    "Build GoogleTest from these sources instead of using the installed libraries")

if(NOT BURROW_GTEST_SOURCE)
  find_package(GTest REQUIRED)
  return()
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)  # nothing of it goes into burrow's package
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Its own CMakeLists names the targets GTest::gtest and so on, as the installed ones are.
add_subdirectory(${BURROW_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
