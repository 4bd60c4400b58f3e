# Helpers shared by the package and test directories.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# agent_library(NAME [DEPS lib...] [PKG pkg-config-module...])
# A static library of every .cpp in the calling directory (not recursive).
function(agent_library name)
  cmake_parse_arguments(A "" "" "DEPS;PKG" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  foreach(pkg ${A_PKG})
    agent_use_pkg(${name} ${pkg})
  endforeach()
endfunction()

# Static linking of the heavy dependencies.
#
# Most of the agent's resident memory would otherwise be pages of shared
# libraries it uses a small part of. With AGENT_STATIC_DEPS (the default, except
# in the sanitizer build, whose runtime wants shared libraries) gRPC in its
# insecure-only form (the agent dials plaintext channels only), protobuf,
# abseil, c-ares, upb, RE2 and zlib come from Debian's static archives and
# unused sections are dropped. Libraries that Debian ships only shared
# (prometheus-cpp, cpp-httplib, OpenSSL as cpp-httplib uses it) and glibc
# stay shared (glibc's name-service modules must match the glibc that loads
# them). libcurl and the CPU profiler are not linked at all but loaded on
# first use (src/agent/toolkits/sys/dl/curl_lib.h, the profile route): their
# thirty-odd libraries cost 4.5 MiB of resident memory from the start. libstdc++ stays shared too: prometheus-cpp and cpp-httplib load it
# anyway, so a static copy would be a second C++ runtime in the process and
# measured 0.8 MiB more resident memory.
if(AGENT_SANITIZE)
  set(agent_static_default OFF)
else()
  set(agent_static_default ON)
endif()
option(AGENT_STATIC_DEPS "Link gRPC, protobuf, abseil, c-ares, upb, RE2 and zlib statically"
  ${agent_static_default})

# Relative relocations packed (DT_RELR, glibc 2.36 and later): a table of
# 24-byte entries, one per pointer the loader adjusts, becomes a bitmap. In
# the agent that table was 360 KiB that the loader reads at start-up and that
# stayed resident for the life of the process.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" AGENT_HAVE_PACKED_RELOCS)
if(AGENT_HAVE_PACKED_RELOCS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

# pkg-config modules served by the static set, and the module whose compile
# flags stand for each.
set(AGENT_STATIC_MODULES grpc++ protobuf re2 zlib)

if(AGENT_STATIC_DEPS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  pkg_check_modules(agent_static_pc REQUIRED grpc++_unsecure protobuf re2 zlib)
  # The archives in link order; the group below lets the linker go over them
  # again for references between them (abseil and gRPC refer both ways).
  set(names grpc++_unsecure grpc_unsecure gpr upb cares address_sorting re2 protobuf z)
  foreach(lib ${agent_static_pc_STATIC_LIBRARIES})
    if(lib MATCHES "^absl_")
      list(APPEND names ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(archives)
  foreach(name ${names})
    find_library(agent_static_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    list(APPEND archives ${agent_static_${name}})
  endforeach()
  add_library(agent_static_deps INTERFACE)
  target_include_directories(agent_static_deps INTERFACE ${agent_static_pc_INCLUDE_DIRS})
  target_compile_options(agent_static_deps INTERFACE ${agent_static_pc_CFLAGS_OTHER})
  string(JOIN "," group ${archives})
  target_link_libraries(agent_static_deps INTERFACE "$<LINK_GROUP:RESCAN,${group}>" Threads::Threads)
endif()

# agent_use_pkg(TARGET MODULE): compile and link a target with the flags of a
# pkg-config module (cpp-httplib, for one, must be built with its own flags).
function(agent_use_pkg target module)
  if(AGENT_STATIC_DEPS AND module IN_LIST AGENT_STATIC_MODULES)
    target_link_libraries(${target} PUBLIC agent_static_deps)
    return()
  endif()
  string(MAKE_C_IDENTIFIER ${module} id)
  if(NOT TARGET agentpkg_${id})
    pkg_check_modules(agentpkg_${id} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(agentpkg_${id} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(agentpkg_${id} INTERFACE PkgConfig::agentpkg_${id})
  endif()
  target_link_libraries(${target} PUBLIC agentpkg_${id})
endfunction()

include(GoogleTest)

# agent_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...] [WHOLE])
# One test executable. CTest runs each of its cases as a test of its own,
# named NAME.Suite.Case, in a process of its own, so that a case that leans on
# what an earlier one left in the process shows up. WHOLE keeps the program
# one CTest test (its cases share a process): for programs whose cases share
# a fixture that is costly to start in every process, such as a ZooKeeper
# server started once per suite. TIMEOUT (default 300 s) bounds each test.
# Programs labelled "long" are left out (not built, no tests) when
# AGENT_LONG_TESTS is off, as it is in the sanitizer tree.
# The cases are listed when ctest runs (PRE_TEST), so a build that has not yet
# run the program, or one under the sanitizers, needs no extra step.
#
# Every program is also listed for the run of whole programs in shuffled order
# (agent_shuffled_tests below). Every test program makes programming errors
# fatal (common/base/error.h), as a debug build does.
function(agent_test name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARGET agent_test_fatal_errors)
    add_library(agent_test_fatal_errors OBJECT
      ${CMAKE_SOURCE_DIR}/tests/testing/fatal_programming_errors.cpp)
    target_include_directories(agent_test_fatal_errors PRIVATE ${CMAKE_SOURCE_DIR}/src)
  endif()
  add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:agent_test_fatal_errors>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} common_base GTest::gmock GTest::gtest GTest::gtest_main
    Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if("long" IN_LIST A_LABELS AND NOT AGENT_LONG_TESTS)
    # Defined, so that the lines after the call still name it, but not built.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  list(LENGTH A_LABELS nlabels)
  if(nlabels GREATER 1)
    # The discovered cases take their properties as one flat list.
    message(FATAL_ERROR "agent_test(${name}): one label at most")
  elseif(A_LABELS)
    list(APPEND props LABELS ${A_LABELS})
  endif()
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name}
      EXTRA_ARGS --gtest_color=no
      TEST_PREFIX "${name}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ${props})
  endif()
  set_target_properties(${name} PROPERTIES AGENT_TEST_TIMEOUT ${A_TIMEOUT}
    AGENT_TEST_LABELS "${A_LABELS}")
  set_property(GLOBAL APPEND PROPERTY AGENT_TEST_PROGRAMS ${name})
endfunction()

# agent_shuffled_tests(): after every agent_test, writes the test directory
# <build>/shuffled: each test program once, whole, its cases in shuffled order
# (--gtest_shuffle; the seed comes from GTEST_RANDOM_SEED, which the caller
# sets and prints so that a failing order can be run again). It is no part of
# the build's own test list: `ctest --test-dir <build>/shuffled` runs it.
function(agent_shuffled_tests)
  get_property(programs GLOBAL PROPERTY AGENT_TEST_PROGRAMS)
  set(text "# Every test program whole, in shuffled order (cmake/Agent.cmake).\n")
  foreach(name ${programs})
    get_target_property(timeout ${name} AGENT_TEST_TIMEOUT)
    get_target_property(labels ${name} AGENT_TEST_LABELS)
    get_target_property(dir ${name} BINARY_DIR)
    string(APPEND text "add_test(${name} \"$<TARGET_FILE:${name}>\" --gtest_color=no --gtest_shuffle)\n"
      "set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} WORKING_DIRECTORY \"${dir}\"")
    if(labels)
      string(APPEND text " LABELS \"${labels}\"")
    endif()
    string(APPEND text ")\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/shuffled/CTestTestfile.cmake CONTENT "${text}")
endfunction()
