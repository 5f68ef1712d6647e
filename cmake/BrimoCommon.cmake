# Shared helpers for every subtree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest QUIET)

set(BRIMO_WARNINGS -Wall -Wextra)

# Every test runs through this launcher: a temporary HOME, XDG folders and
# host state file of its own, removed afterwards.
set(BRIMO_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/with-temp-home)

# BRIMO_SANITIZER_TEST_ENV: set by a tree whose tests run with leak checking
# under the sanitizer preset (the test's own ENV comes after it and wins).
function(brimo_leak_checked_tests)
  if(BRIMO_SANITIZE)
    set(BRIMO_SANITIZER_TEST_ENV
        "ASAN_OPTIONS=detect_leaks=1"
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-qt.supp:print_suppressions=0"
        PARENT_SCOPE)
  endif()
endfunction()

# Own code gets warnings; third-party sources do not.
function(brimo_warnings target)
  target_compile_options(${target} PRIVATE ${BRIMO_WARNINGS})
endfunction()

# brimo_library(name SOURCES ... [LIBS ...] [INCLUDES ...])
function(brimo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT A_SOURCES)
    # An area whose sources are not written yet still links as a name.
    add_library(${name} INTERFACE)
    if(A_LIBS)
      target_link_libraries(${name} INTERFACE ${A_LIBS})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  brimo_warnings(${name})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# brimo_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One gtest executable, registered with CTest as a single test so that the
# case list does not need discovery at build time.
function(brimo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  # A home of its own also when started by hand, outside the launcher.
  add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/testing/gtest/temp_home.cpp)
  brimo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} brimo_gtest_main GTest::gtest GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${BRIMO_TEST_LAUNCHER} $<TARGET_FILE:${name}> --gtest_brief=1)
  # A skipped case makes the binary exit 77 (testing/gtest): shown as skipped.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    if("tsan" IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY BRIMO_TSAN_TESTS ${name})
    endif()
  endif()
  set(env ${BRIMO_SANITIZER_TEST_ENV} ${A_ENV})
  if(env)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# brimo_tsan_tests: builds only the binaries of tests labelled "tsan", so the
# ThreadSanitizer preset does not build the whole tree.
function(brimo_finish_tsan_target)
  get_property(tests GLOBAL PROPERTY BRIMO_TSAN_TESTS)
  add_custom_target(brimo_tsan_tests)
  if(tests)
    add_dependencies(brimo_tsan_tests ${tests})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_tsan_target)

# brimo_pytest(name SCRIPT file [ARGS ...] [LABELS ...] [TIMEOUT s] [DEPENDS targets])
# A Python test (unittest) run with Debian's interpreter.
function(brimo_pytest name)
  cmake_parse_arguments(A "" "SCRIPT;TIMEOUT" "ARGS;LABELS;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${BRIMO_TEST_LAUNCHER} /usr/bin/python3 ${A_SCRIPT} ${A_ARGS})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # testing/gtest/py makes a skipped case exit 77 (or fail under BRIMO_NO_SKIP).
  set(env ${BRIMO_SANITIZER_TEST_ENV} "PYTHONPATH=${CMAKE_SOURCE_DIR}/testing/gtest/py" "BRIMO_BUILD_DIR=${CMAKE_BINARY_DIR}"
      "BRIMO_DIST_DIR=${BRIMO_DIST_DIR}" "BRIMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT "${env}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
