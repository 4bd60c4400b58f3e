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

# agent_use_pkg(TARGET MODULE): compile and link a target with the flags of a
# pkg-config module (cpp-httplib, for one, must be built with its own flags).
function(agent_use_pkg target module)
  string(MAKE_C_IDENTIFIER ${module} id)
  if(NOT TARGET agentpkg_${id})
    pkg_check_modules(agentpkg_${id} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(agentpkg_${id} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(agentpkg_${id} INTERFACE PkgConfig::agentpkg_${id})
  endif()
  target_link_libraries(${target} PUBLIC agentpkg_${id})
endfunction()

# agent_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...])
# One test executable, run by CTest as one test (its cases share a process,
# so a fixture such as a ZooKeeper server is started once per file).
function(agent_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()
