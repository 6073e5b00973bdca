// Runs the independent JOSE peer (test/auth/testdata/jose_peer.py on Debian's
// python3 with PyJWT and jwcrypto) and returns what it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace morwick::auth::testing {

inline nlohmann::json RunJosePeer(const std::string& args, const std::string& input = "") {
  const std::string in = ::testing::TempDir() + "/jose_peer_input.json";
  std::ofstream(in) << input;
  const std::string command = std::string("/usr/bin/python3 ") + MORWICK_SOURCE_DIR +
                              "/test/auth/testdata/jose_peer.py " + args + " < " + in;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace morwick::auth::testing
