# morwick_warnings(<target>)
# Our own code builds with -Wall -Wextra; with MORWICK_WERROR (CI and the developer presets)
# warnings are errors. A user's build of any build type keeps them as warnings, since another
# compiler or optimisation level may warn where ours does not.
function(morwick_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${MORWICK_WERROR}>:-Werror>)
endfunction()

# morwick_module(<name> [DEPS <targets>...])
# Builds src/<name>/*.cc into the static library morwick_<name> (alias morwick::<name>).
function(morwick_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(morwick_${name} STATIC ${sources})
  add_library(morwick::${name} ALIAS morwick_${name})
  target_include_directories(morwick_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  morwick_warnings(morwick_${name})
  target_link_libraries(morwick_${name} PUBLIC ${M_DEPS})
endfunction()

# morwick_test(<name> [DEPS <targets>...])
# Builds test/<name>/*.cc into one GoogleTest binary <name>_test registered with CTest.
function(morwick_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name}_test ${sources})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/test)
  morwick_warnings(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
      MORWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MORWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# morwick_quick_build()
# Code that only tests run (tests, emulators, the programs of tools/, the corpus replay)
# is compiled with -Og in the optimising build types: debuggable, and at a fraction of
# -O2's compile time. The service, its modules and the benchmarks keep the build type's
# optimisation. The macro applies to the targets the calling directory (and those
# below it) creates afterwards; MORWICK_QUICK_OPTIONS serves a single target.
set(MORWICK_QUICK_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
macro(morwick_quick_build)
  add_compile_options(${MORWICK_QUICK_OPTIONS})
endmacro()
