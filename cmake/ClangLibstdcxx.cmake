# clang (up to at least 16) with GCC 12's libstdc++: <expected> is guarded by
# __cpp_concepts >= 202002L, while clang announces 201907L although it compiles
# what <expected> uses. When <expected> fails as is and works with the level
# raised, every C++ file of the build gets the raised level.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
include(CheckCXXSourceCompiles)
set(morwick_expected_probe [=[
#include <expected>
int main() {
  std::expected<int, int> e(1);
  return e.has_value() ? 0 : 1;
}
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${morwick_expected_probe}" MORWICK_EXPECTED_AS_IS)
if(NOT MORWICK_EXPECTED_AS_IS)
  set(morwick_concepts_flags -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  list(JOIN morwick_concepts_flags " " CMAKE_REQUIRED_FLAGS)
  string(APPEND CMAKE_REQUIRED_FLAGS " -std=c++2b")
  check_cxx_source_compiles("${morwick_expected_probe}" MORWICK_EXPECTED_WITH_CONCEPTS_LEVEL)
  if(NOT MORWICK_EXPECTED_WITH_CONCEPTS_LEVEL)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile <expected> of this standard library")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${morwick_concepts_flags}>")
endif()
unset(CMAKE_REQUIRED_FLAGS)
