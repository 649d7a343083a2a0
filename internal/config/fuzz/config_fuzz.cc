// Fuzz target of the configuration loader: the input is the text of a
// configuration file. A file that loads is then given a credential to save
// (with the plaintext fallback allowed: the keyring is off), which re-reads
// and rewrites the same file, and must load again with the saved token and
// its other settings unchanged. Everything happens in one private temporary
// folder, removed at exit.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/config/config.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;

// The configuration file, in a private folder that is also the home folder;
// no keyring and no environment overrides: only the file speaks.
const std::string& ConfigFile() {
  static const std::string file = fuzz::PrivateFolder("config") + "/config.toml";
  return file;
}

const base::Environment& Env() {
  static const base::Environment env{{"KELVRIN_NO_KEYRING", "1"}, {"HOME", fuzz::PrivateFolder("config")}};
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& file = ConfigFile();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = config::Load(file, Env());
  if (!loaded) return 0;
  config::Config& c = **loaded;
  const std::string base_url = c.BaseURL;
  const auto headers = c.Headers;
  const std::string workspace = c.KelvrinWorkspace;

  c.AllowInsecureStorage = true;
  const std::string token = "tok-\"'\\\n\u00e9";
  if (Error err = c.SaveCredential(token)) return 0;  // e.g. a read-only file
  auto again = config::Load(file, Env());
  Require(again.ok(), "a saved configuration does not load");
  Require((*again)->KelvrinAppToken == token, "the saved token does not read back");
  Require((*again)->BaseURL == base_url, "the base URL changed in a save");
  Require((*again)->Headers == headers, "the headers changed in a save");
  Require((*again)->KelvrinWorkspace == workspace, "the workspace changed in a save");
  return 0;
}
