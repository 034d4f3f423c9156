# quistal_add_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable from a test file and registers its cases with CTest.
# Test data locations reach the tests as compile definitions.
function(quistal_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUISTAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUISTAL_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QUISTAL_TEST_MODELS_DIR="${PROJECT_BINARY_DIR}/test-models")
  add_dependencies(${name} quistal_test_models)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quistal_add_library(<name> SOURCES <files...> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per module; headers are included as "<subsystem>/<module>.h" from src/.
function(quistal_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()
