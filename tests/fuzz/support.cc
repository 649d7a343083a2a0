// Linked into every fuzz target: a report of UndefinedBehaviorSanitizer stops
// the run like a crash (libFuzzer then saves the input), and every report
// carries its stack. Also what the targets share (require.h).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/fuzz/require.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace kelvrin::fuzz {

void Require(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

namespace {

struct Folder {
  std::string path;
  explicit Folder(const char* name) {
    std::error_code ec;
    path = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    path += std::string("/kelvrin-fuzz-") + name + "-XXXXXX";
    Require(::mkdtemp(path.data()) != nullptr, "a private folder can be made");
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& PrivateFolder(const char* name) {
  static std::map<std::string, std::unique_ptr<Folder>> folders;
  auto& folder = folders[name];
  if (!folder) folder = std::make_unique<Folder>(name);
  return folder->path;
}

}  // namespace kelvrin::fuzz
