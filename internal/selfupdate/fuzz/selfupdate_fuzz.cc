// Fuzz target of the self-update inputs. The first byte picks what the rest
// is:
//   0  a manifest envelope as fetched, checked with a throw-away key;
//   1  a manifest payload, signed here with that key so that the parsing
//      behind the signature check is reached, then the update decisions;
//   2  a tar stream, gzip-compressed here, then extracted;
//   3  an archive file as downloaded, extracted;
//   4  the release feed's answer, read as a release record.
// Extraction goes into a folder inside a private temporary folder, and
// nothing but that folder and the archive may be there afterwards.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/manifest.h"
#include "internal/selfupdate/release.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using namespace kelvrin::selfupdate;
using fuzz::Require;
namespace fs = std::filesystem;

void Extract(const std::string& archive) {
  const std::string& folder = fuzz::PrivateFolder("update");
  const std::string file = folder + "/artifact.tar.gz";
  const std::string dest = folder + "/dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directory(dest);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  (void)extractAutoUpdateArchive(file, dest);
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    Require(name == "dest" || name == "artifact.tar.gz", "extraction wrote outside its folder");
  }
}

void Decide(const autoUpdateManifest& m) {
  (void)safeAutoUpdateVersion(m.Version);
  (void)safeAutoUpdateBinaryName(m.BinaryName);
  (void)safeAutoUpdateSkillName(m.SkillName);
  (void)numericAutoUpdateVersion(m.Version);
  (void)shouldApplyAutoUpdateManifest("kelvrin", "1.2.3", m);
  (void)shouldApplyAutoUpdate("1.2.3", m.Version, m.ForceUpdateFrom);
  (void)shouldApplyAutoUpdate(m.ForceUpdateFrom, m.Version, m.Version);
  // The one version order: each version equal to itself, and the order the
  // same both ways round.
  auto a = readAutoUpdateVersion(m.Version);
  auto b = readAutoUpdateVersion(m.ForceUpdateFrom);
  if (a) Require(compareAutoUpdateVersions(*a, *a) == 0, "a version is not equal to itself");
  if (a && b) {
    int ab = compareAutoUpdateVersions(*a, *b), ba = compareAutoUpdateVersions(*b, *a);
    Require((ab > 0) - (ab < 0) == -((ba > 0) - (ba < 0)), "the version order differs both ways round");
  }
  (void)autoUpdateArtifactForPlatform(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const testing::TestKey key;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto m = verifyAutoUpdateManifest(rest, key.public_b64); m.ok()) Decide(*m);
      break;
    case 1: {
      auto m = verifyAutoUpdateManifest(testing::Envelope(key, rest), key.public_b64);
      if (m.ok()) Decide(*m);
      (void)DecodeBase64URL(rest);
      break;
    }
    case 2:
      Extract(testing::Gzip(rest));
      break;
    case 3:
      Extract(rest);
      break;
    default:
      if (auto rel = parseReleaseRecord(rest); rel.ok()) {
        for (const auto& a : rel->Assets) Require(a.Name.size() + a.URL.size() <= rest.size(), "asset grew");
      }
      break;
  }
  return 0;
}
