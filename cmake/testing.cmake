# The tests and fuzz targets: with BUILD_TESTING (on unless -DBUILD_TESTING=OFF) the GoogleTest
# executables, registered with CTest, and only then is GoogleTest needed; with VELDHOST_FUZZ the
# libFuzzer targets. Any folder may declare its tests with these functions; they declare nothing
# in a build that does not build them.

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# veldhost_test(NAME SOURCES src... LIBS lib... [DEPENDS target...] [DEFINES NAME=VALUE...]): a
# GoogleTest executable registered with CTest, built after the DEPENDS targets it runs, compiled
# with the DEFINES; nothing when BUILD_TESTING is off.
function(veldhost_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS;DEFINES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELDHOST_BUILD_DIR="${CMAKE_BINARY_DIR}" VELDHOST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ${ARG_DEFINES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# veldhost_fuzz_target(NAME SOURCES src... LIBS lib...): a libFuzzer target fuzz-NAME, built only
# in the fuzz configuration; its seed corpus is tests/fuzz/corpus/NAME/. In every configuration
# that builds the tests, the same entry points also run on that corpus as the test
# NAME_harness_tests.
add_custom_target(fuzz-targets)
function(veldhost_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(BUILD_TESTING)
    string(REPLACE "-" "_" test_name "${name}_harness_tests")
    veldhost_test(${test_name}
      SOURCES ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/harness_test.cpp LIBS ${ARG_LIBS})
    target_compile_definitions(${test_name} PRIVATE
      VELDHOST_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
  endif()
  if(NOT VELDHOST_FUZZ)
    return()
  endif()
  add_executable(fuzz-${name} ${ARG_SOURCES})
  target_link_libraries(fuzz-${name} PRIVATE ${ARG_LIBS})
  target_include_directories(fuzz-${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz-targets fuzz-${name})
endfunction()
