// Replays fuzz inputs through the targets compiled into this program, so that the
// normal build and test run catch a regression of any input in a corpus.
//
//   fuzz_replay TARGET PATH...   runs TARGET on the empty input, then on every file
//                                under each PATH
//   fuzz_replay --list           prints the registered targets
//
// A crash or failed check ends the program with the input's path on standard error.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/registry.h"

namespace morwick::fuzz {
namespace {

// The input being replayed, for the fatal-signal handler.
char g_current[4096];

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void OnFatalSignal(int signal) {
  WriteStderr("fuzz_replay: input ");
  WriteStderr(g_current);
  WriteStderr(" ended the program with a fatal signal\n");
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

const Target* FindTarget(std::string_view name) {
  for (const Target& target : Targets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

// Every regular file under `path` (or `path` itself), sorted so that runs repeat.
bool CollectInputs(const std::filesystem::path& path, std::vector<std::filesystem::path>* out) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    out->push_back(path);
    return true;
  }
  if (!std::filesystem::is_directory(path, ec)) {
    std::fprintf(stderr, "fuzz_replay: %s is neither a file nor a directory\n", path.c_str());
    return false;
  }
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "fuzz_replay: cannot list %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

bool ReadInput(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Replay(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const Target& target : Targets()) std::printf("%s\n", target.name);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\n       fuzz_replay --list\n");
    return 2;
  }
  const Target* target = FindTarget(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz_replay: unknown target %s (see --list)\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!CollectInputs(argv[i], &inputs)) return 1;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs for %s: every target needs seeds\n", target->name);
    return 1;
  }
  if (target->init != nullptr) target->init(&argc, &argv);

  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, OnFatalSignal);
  const auto start = std::chrono::steady_clock::now();
  // An empty vector's data() may be null; targets get a valid pointer as from libFuzzer.
  static const uint8_t kEmpty = 0;
  // The empty input first, as libFuzzer runs it before any corpus.
  std::snprintf(g_current, sizeof(g_current), "%s", "(the empty input)");
  target->run(&kEmpty, 0);
  std::vector<uint8_t> data;
  for (const std::filesystem::path& input : inputs) {
    if (!ReadInput(input, &data)) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
      return 1;
    }
    std::snprintf(g_current, sizeof(g_current), "%s", input.c_str());
    target->run(data.empty() ? &kEmpty : data.data(), data.size());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("fuzz_replay: %s: %zu inputs in %lld ms\n", target->name, inputs.size(),
              static_cast<long long>(elapsed.count()));
  return 0;
}

}  // namespace
}  // namespace morwick::fuzz

int main(int argc, char** argv) { return morwick::fuzz::Replay(argc, argv); }
