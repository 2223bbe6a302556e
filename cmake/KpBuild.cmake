# Build options shared by every folder.
option(KP_WERROR "Treat warnings as errors" OFF)
option(KP_BUILD_BENCHMARKS "Build the benchmarks in bench/" OFF)
set(KP_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")

add_compile_options(-Wall -Wextra)
if(KP_WERROR)
  add_compile_options(-Werror)
endif()

if(KP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KP_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz targets (tests/fuzz): everything they link is built with coverage for
# libFuzzer and with ASan+UBSan. Needs clang (CMAKE_CXX_COMPILER=clang++).
option(KP_BUILD_FUZZERS "Build the libFuzzer targets in tests/fuzz (clang only)" OFF)
if(KP_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KP_BUILD_FUZZERS needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# Tests name their shared-memory segments with a fixed prefix each; the tag
# keeps two build trees of one machine (worktrees, sanitizer builds run side
# by side) from meeting in /dev/shm.
string(MD5 _kp_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_kp_tree_hash}" 0 8 KP_TEST_SHM_TAG)

# kp_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [ENV ...])
# Adds a GoogleTest executable as one CTest test. In the ThreadSanitizer build
# only tests labelled "stress" are built: that build exists for the
# concurrency tests alone.
function(kp_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  if(KP_SANITIZE STREQUAL "thread" AND NOT "stress" IN_LIST T_LABELS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  list(TRANSFORM T_ENV REPLACE "^KP_TEST_SHM_PREFIX=(.*)$" "KP_TEST_SHM_PREFIX=\\1${KP_TEST_SHM_TAG}")
  set(env "KP_REALTIME=0" ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# kp_add_widget_test(name SOURCES ... [LIBS ...] [TIMEOUT s] [ENV ...] [WITH_CONTROLLER])
# A window test: its own entry (tests/support/WidgetTestMain.cpp) makes the
# offscreen widget application before the tests and looks for leaks while it
# is still alive. WITH_CONTROLLER adds the controller tests' fixture over
# simulated devices.
function(kp_add_widget_test name)
  cmake_parse_arguments(W "WITH_CONTROLLER" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  set(support ${PROJECT_SOURCE_DIR}/tests/support)
  set(sources ${W_SOURCES} ${support}/WidgetTestMain.cpp)
  if(W_WITH_CONTROLLER)
    list(APPEND sources ${PROJECT_SOURCE_DIR}/tests/controller/controller_test_support.cpp)
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 120)
  endif()
  kp_add_test(${name}
    SOURCES ${sources}
    LIBS ${W_LIBS} kp_widget_test_support kp_qt_test_support
    TIMEOUT ${W_TIMEOUT}
    ENV ${W_ENV} LSAN_OPTIONS=suppressions=${support}/widget_lsan.supp)
  if(TARGET ${name} AND W_WITH_CONTROLLER)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/controller)
  endif()
endfunction()

# kp_add_benchmark(name SOURCES ... [LIBS ...])
function(kp_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
macro(kp_add_subfolders)
  file(GLOB _kp_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kp_children)
  foreach(_kp_child IN LISTS _kp_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kp_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kp_child}/CMakeLists.txt)
      add_subdirectory(${_kp_child})
    endif()
  endforeach()
endmacro()

# kp_install_configured(template destination VARIABLE relative-path)
# Installs a file made from a template (@VARIABLE@ substituted) into
# destination. The template is filled at install time, so that the path it
# names (relative-path under the prefix) follows `cmake --install --prefix`.
function(kp_install_configured template destination variable relative)
  get_filename_component(name ${template} NAME_WLE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/install/${name})
  install(CODE "set(${variable} \"\${CMAKE_INSTALL_PREFIX}/${relative}\")
configure_file(\"${template}\" \"${out}\" @ONLY)")
  install(FILES ${out} DESTINATION ${destination})
endfunction()
