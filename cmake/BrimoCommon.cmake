# Shared helpers for every subtree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest QUIET)

set(BRIMO_WARNINGS -Wall -Wextra)
# CI: a warning in the product's own code (and its tests) fails the build;
# third-party sources get no warning flags at all.
if(BRIMO_WERROR)
  list(APPEND BRIMO_WARNINGS -Werror)
endif()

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

# The QML cache (qmlcachegen: each .qml compiled ahead into C++) is what the
# product ships, and the default build makes and tests it. The ASan tree
# turns it off: compiled at -O0 under ASan its generated code took most of
# that tree's compile time, and the unit tests load the same .qml files from
# the resources instead. Every qt_add_qml_module of ours passes
# ${BRIMO_QML_NO_CACHEGEN}.
option(BRIMO_QML_CACHE "Compile the QML files ahead (qmlcachegen)" ON)
set(BRIMO_QML_NO_CACHEGEN)
if(NOT BRIMO_QML_CACHE)
  set(BRIMO_QML_NO_CACHEGEN NO_CACHEGEN)
endif()

# Unity builds: a library's own sources compile a few to a unit, so the heavy
# headers (Qt, QCoro, json) are parsed and their templates instantiated once
# per batch instead of once per file. The QML cache files (one per .qml, each
# in a namespace of its own, each parsing QtQml) are batched among
# themselves; the other generated sources (moc, qrc, the loaders) stay alone.
# A file-local name defined twice in one batch fails the build, so a clash
# never goes unseen: the file then goes into BRIMO_UNITY_ALONE.
option(BRIMO_UNITY "Compile the libraries of ours in batches (unity builds)" ON)
set(BRIMO_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
# Files whose file-local names (or system headers: <linux/tcp.h> against
# <netinet/tcp.h>) clash with a neighbour's in a batch keep a unit of their own.
# So do files that call into the plugin libraries (linked whole by the client
# only): in a batch they would come along into a tool that links their
# library without the plugins (NodeList.cpp into testing/nodetable).
set(BRIMO_UNITY_ALONE
    core/cmd/controller/speedtest.cpp
    core/cmd/socks5tun/dns.cpp
    core/cmd/socks5tun/service.cpp
    core/cmd/socks5tun/tcp_activity.cpp
    core/cmd/tun/network_restore.cpp
    core/pkg/dnsfilter/dns_filter_fetch.cpp
    core/pkg/encry/gob.cpp
    core/pkg/hostnet/loopback_repair.cpp
    desktop/app/core/events/Poll.cpp
    desktop/app/modules/network/adddns/AdddnsController.cpp
    desktop/app/modules/network/lists/NodeList.cpp)
function(brimo_unity target)
  if(BRIMO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    set_property(GLOBAL APPEND PROPERTY BRIMO_UNITY_TARGETS ${target})
    # GCC spares a file-local type used by a coroutine frame or a class only
    # in the main file; inside a batch every file is an included one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
# Run at the end, when the QML modules have added their cache files.
function(brimo_finish_unity)
  get_property(targets GLOBAL PROPERTY BRIMO_UNITY_TARGETS)
  foreach(t ${targets})
    get_target_property(srcs ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    set(own 0)
    set(qml 0)
    foreach(f ${srcs})
      if(NOT f MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${abs}" in_build)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      get_source_file_property(gen ${abs} TARGET_DIRECTORY ${t} GENERATED)
      if(in_build AND abs MATCHES "/\\.rcc/qmlcache/[^/]+/[^/]+_qml\\.cpp$")
        math(EXPR g "${qml} / ${BRIMO_UNITY_BATCH}")
        math(EXPR qml "${qml} + 1")
        set(group qml${g})
      elseif(NOT gen AND NOT in_build AND NOT rel IN_LIST BRIMO_UNITY_ALONE)
        math(EXPR g "${own} / ${BRIMO_UNITY_BATCH}")
        math(EXPR own "${own} + 1")
        set(group src${g})
      else()
        continue()
      endif()
      set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_unity)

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
  brimo_unity(${name})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# The test programs' own sources in an optimised build: -Og -g1 instead of
# the build type's -O2 -g. The libraries under test keep the build type's
# flags; a test file's coroutines and matchers cost about half as much to
# compile this way, and the tests time nothing (a whole default build at -Og
# is warning-free under -Werror; GCC warns differently at -Og, so a new
# warning there is seen by CI first).
option(BRIMO_TEST_OPTIMIZE "Compile the test programs' sources with -Og -g1 in optimised builds" ON)
function(brimo_test_flags target)
  if(BRIMO_TEST_OPTIMIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -Og -g1)
  endif()
endfunction()
function(brimo_finish_test_flags)
  brimo_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_test$")
      brimo_test_flags(${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_test_flags)

# brimo_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One gtest executable, registered with CTest as a single test so that the
# case list does not need discovery at build time.
function(brimo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  brimo_warnings(${name})
  # brimo_temp_home: a home of its own also when started by hand, outside the
  # launcher (compiled once, testing/gtest).
  target_link_libraries(${name} PRIVATE ${A_LIBS} brimo_temp_home brimo_gtest_main GTest::gtest GTest::gmock
                                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${BRIMO_TEST_LAUNCHER} $<TARGET_FILE:${name}> --gtest_brief=1)
  # A skipped case makes the binary exit 77 (testing/gtest): shown as skipped.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  brimo_label_targets("${A_LABELS}" ${name})
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY BRIMO_UNIT_PROGRAMS ${name})
  endif()
  # The browser TLS library lives beside the built core, not beside the
  # test binaries; the product's own setting tells them where.
  set(env "BRIMO_CHELLO_DIR=${BRIMO_DIST_CMD_DIR}" ${BRIMO_SANITIZER_TEST_ENV} ${A_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# brimo_unit_tests and brimo_tsan_tests build only what the tests labelled
# "unit" (or "tsan") run, so the sanitizer presets do not build the whole tree.
function(brimo_label_targets labels)
  foreach(l unit tsan)
    if(l IN_LIST labels)
      string(TOUPPER ${l} u)
      set_property(GLOBAL APPEND PROPERTY BRIMO_${u}_TESTS ${ARGN})
    endif()
  endforeach()
endfunction()
function(brimo_finish_label_targets)
  foreach(l unit tsan)
    string(TOUPPER ${l} u)
    get_property(targets GLOBAL PROPERTY BRIMO_${u}_TESTS)
    add_custom_target(brimo_${l}_tests)
    if(targets)
      list(REMOVE_DUPLICATES targets)
      add_dependencies(brimo_${l}_tests ${targets})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_label_targets)

# brimo_pytest(name SCRIPT file [ARGS ...] [LABELS ...] [TIMEOUT s] [DEPENDS targets])
# A Python test (unittest) run with Debian's interpreter. What it runs is
# DEPENDS and every $<TARGET_FILE:x> in ARGS (built for its labels' targets).
function(brimo_pytest name)
  cmake_parse_arguments(A "" "SCRIPT;TIMEOUT" "ARGS;LABELS;ENV;DEPENDS" ${ARGN})
  set(uses ${A_DEPENDS})
  string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" files "${A_ARGS}")
  foreach(f ${files})
    string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" t "${f}")
    list(APPEND uses ${t})
  endforeach()
  brimo_label_targets("${A_LABELS}" ${uses})
  if(NOT "unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY BRIMO_OTHER_TEST_USES ${uses})
  endif()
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

# brimo_fuzz(LIBS ... [SOURCES ...] [MAX_LEN n] [ENV ...]), in the
# CMakeLists.txt of a fuzz/ folder: every fuzz_*.cpp beside it is one
# libFuzzer target (LLVMFuzzerTestOneInput) linking LIBS. SOURCES are the
# readers under test, taken out of their libraries: they compile once into an
# archive of the folder's own, so a target pulls in only the readers it calls
# and the fuzz tree does not build the whole programs those readers live in.
# Built by the "fuzz" preset only (target brimo_fuzz_targets); each runs as a
# test labelled "fuzz" for BRIMO_FUZZ_SECONDS, seeded from corpus-<name>/
# when that folder exists. A crash leaves its input in the build folder.
set(BRIMO_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs in the tests")
function(brimo_fuzz)
  set_property(GLOBAL APPEND PROPERTY BRIMO_FUZZ_AREAS ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT BRIMO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "MAX_LEN" "LIBS;SOURCES;ENV" ${ARGN})
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  if(A_SOURCES)
    string(MD5 id ${CMAKE_CURRENT_SOURCE_DIR})
    string(SUBSTRING ${id} 0 8 id)
    set(readers brimo_fuzz_readers_${id})
    add_library(${readers} STATIC ${A_SOURCES})
    brimo_warnings(${readers})
    target_link_libraries(${readers} PUBLIC ${A_LIBS})
    set(A_LIBS ${readers})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    add_executable(${n} ${src})
    brimo_warnings(${n})
    target_link_libraries(${n} PRIVATE ${A_LIBS})
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY BRIMO_FUZZ_TARGETS ${n})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${n})
    file(MAKE_DIRECTORY ${work})
    set(seeds)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus-${n})
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus-${n})
    endif()
    add_test(NAME ${n} COMMAND ${BRIMO_TEST_LAUNCHER} $<TARGET_FILE:${n}>
      -max_total_time=${BRIMO_FUZZ_SECONDS} -max_len=${A_MAX_LEN} -timeout=10
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${n}- ${work} ${seeds})
    math(EXPR limit "${BRIMO_FUZZ_SECONDS} + 60")
    set_tests_properties(${n} PROPERTIES LABELS fuzz TIMEOUT ${limit})
    if(A_ENV)
      set_tests_properties(${n} PROPERTIES ENVIRONMENT "${A_ENV}")
    endif()
  endforeach()
endfunction()

# brimo_fuzz_targets: the fuzz preset builds these alone. A fuzz/ folder at
# any depth with targets but without a CMakeLists.txt calling brimo_fuzz
# fails the configuration there, so no target is silently left out.
function(brimo_finish_fuzz_target)
  if(NOT BRIMO_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY BRIMO_FUZZ_TARGETS)
  get_property(areas GLOBAL PROPERTY BRIMO_FUZZ_AREAS)
  add_custom_target(brimo_fuzz_targets)
  if(targets)
    add_dependencies(brimo_fuzz_targets ${targets})
  endif()
  set(all)
  foreach(tree core desktop)
    string(TOUPPER ${tree} opt)
    if(BRIMO_${opt})
      # GLOB_RECURSE matches "*/fuzz/" one level deep only: filter the tree's files instead.
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${tree}/fuzz_*.cpp)
      list(FILTER found INCLUDE REGEX "/fuzz/fuzz_[^/]*\\.cpp$")
      list(APPEND all ${found})
    endif()
  endforeach()
  foreach(f ${all})
    get_filename_component(dir ${f} DIRECTORY)
    if(NOT dir IN_LIST areas)
      message(FATAL_ERROR "${f}: its folder needs a CMakeLists.txt calling brimo_fuzz(LIBS ...)")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_fuzz_target)

# brimo_ci_default: what `make test` builds in the default preset, everything
# but the gtest programs of the tests labelled "unit". Those are built and run
# under ASan+UBSan instead (brimo_unit_tests), so each is compiled and run once;
# their moc output is still made, clang-tidy reads it.
function(brimo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    brimo_targets_below(${s} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
function(brimo_finish_ci_default)
  get_property(unit GLOBAL PROPERTY BRIMO_UNIT_PROGRAMS)
  get_property(used GLOBAL PROPERTY BRIMO_OTHER_TEST_USES)
  brimo_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(wanted)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(skip ${t} EXCLUDE_FROM_ALL)
    if(type STREQUAL "INTERFACE_LIBRARY" OR skip)
      continue()
    endif()
    if(t IN_LIST unit AND NOT t IN_LIST used)
      if(TARGET ${t}_autogen)
        list(APPEND wanted ${t}_autogen)
      endif()
      continue()
    endif()
    list(APPEND wanted ${t})
  endforeach()
  add_custom_target(brimo_ci_default)
  add_dependencies(brimo_ci_default ${wanted})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimo_finish_ci_default)
