// The fuzz targets compiled into the replay program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morwick::fuzz {

struct Target {
  const char* name;  // <name> of fuzz/<name>_fuzz.cc
  int (*run)(const uint8_t* data, size_t size);
  int (*init)(int* argc, char*** argv);  // nullptr when the target has none
};

// Every registered target, in the order of their file names.
std::span<const Target> Targets();

}  // namespace morwick::fuzz
