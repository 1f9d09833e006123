# Shared build settings and the helpers every folder uses.

find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

# Asio and Beast are compiled once (libs/runtime) instead of in every user.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

set(NORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# norvane_library(<name> [DEPS targets...])
# Builds every *.cpp of the calling folder except *_test.cpp into the static
# library norvane_<name>, and the *_test.cpp files into the test binary
# <name>_test (label "unit" unless LABEL says otherwise).
function(norvane_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(target norvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR})
  if(sources)
    target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
  endif()
  add_library(norvane::${name} ALIAS ${target})
  if(tests)
    norvane_test(${name}_test SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS} LABEL ${ARG_LABEL})
  endif()
endfunction()

# norvane_test(<name> SOURCES ... DEPS ... [LABEL l] [PREFIX p])
# PREFIX goes before each test's name in CTest, for a binary that runs tests
# another binary runs too (the same sources built another way).
function(norvane_test name)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} norvane_test_isolation GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${NORVANE_WARNINGS})
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60)
  # scripts/test also runs each binary whole, shuffled and repeated, so an
  # order dependence between tests fails the run.
  set_property(GLOBAL APPEND PROPERTY NORVANE_TEST_BINARIES "${ARG_LABEL} $<TARGET_FILE:${name}>")
endfunction()
