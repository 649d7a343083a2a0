/*
 * Tests of the update manifest code: checking the signed envelope against the embedded key, the
 * text rules for versions and names, the apply decision and version order, URL resolution, and,
 * through a fake release server on loopback, fetching manifests and staging artifacts. The Release
 * fixture overrides the build settings for each test and restores them in its destructor. Its
 * Stage helper scripts the artifact response and then calls downloadAutoUpdate. Staging failures
 * are checked three ways: by exact error text, by the absence of the version directory, and by the
 * absence of leftover temporaries.
 */
#include "internal/selfupdate/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "internal/selfupdate/urls.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

using kelvrin::testing::FakeResponse;
using kelvrin::testing::FakeService;
using kelvrin::testing::FileExists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::Sha256Hex;
using kelvrin::testing::TempDir;
using testing::Base64URL;
using testing::Envelope;
using testing::MakeTarGz;
using testing::TestKey;

// One key for the whole process, made on first use. Envelopes signed here therefore match the
// public key the Release fixture writes into the build settings.
const TestKey& Key() {
  static TestKey key;
  return key;
}

// Each case is checked by its exact error message. The good case expects an empty message, so a
// successful result carries an error whose message is empty.
TEST(VerifyManifest, Table) {
  const TestKey& key = Key();
  TestKey other;
  std::string payload = R"({"version":"2.1.0","binaryName":"kelvrin","artifacts":[{"platform":"linux-x64","url":"a.tar.gz","sha256":"ab"}]})";
  // good_sig covers the raw payload bytes. The env lambda builds envelopes by hand, so cases can
  // pair a valid signature with an altered `signed` field or the reverse.
  std::string good_sig = Base64URL(key.Sign(payload));
  auto env = [](const std::string& s, const std::string& sig) {
    return "{\"signed\":\"" + s + "\",\"signature\":\"" + sig + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string error;
  } cases[] = {
      {"good", Envelope(key, payload), key.public_b64, ""},
      {"no key", Envelope(key, payload), "", "missing embedded update public key"},
      {"short key", Envelope(key, payload), key.public_b64.substr(0, 40), "invalid embedded update public key"},
      {"padded key", Envelope(key, payload), key.public_b64 + "=", "invalid embedded update public key"},
      {"padded signed", env(Base64URL(payload) + "==", good_sig), key.public_b64, "invalid signed manifest encoding"},
      {"padded signature", env(Base64URL(payload), good_sig + "=="), key.public_b64, "invalid update manifest signature"},
      {"other key", Envelope(other, payload), key.public_b64, "invalid update manifest signature"},
      {"signed the text, not the bytes", env(Base64URL(payload), Base64URL(key.Sign(Base64URL(payload)))),
       key.public_b64, "invalid update manifest signature"},
      {"payload not JSON", Envelope(key, "not json"), key.public_b64, "invalid signed manifest payload"},
      {"payload wrong type", Envelope(key, R"({"version":7})"), key.public_b64, "invalid signed manifest payload"},
      {"escape in message", Envelope(key, R"({"version":"1","deprecationMessage":"\u001b[2J"})"), key.public_b64,
       "invalid signed manifest deprecation message"},
  };
  for (const auto& c : cases) {
    auto m = verifyAutoUpdateManifest(c.body, c.key);
    EXPECT_EQ(m.error().message(), c.error) << c.name;
    if (m.ok()) {
      EXPECT_EQ(m->Version, "2.1.0");
      ASSERT_EQ(m->Artifacts.size(), 1u);
      EXPECT_EQ(m->Artifacts[0].Platform, "linux-x64");
    }
  }
  // A body that is not JSON at all is only checked for failure, not for its wording.
  EXPECT_FALSE(verifyAutoUpdateManifest("{", key.public_b64).ok());
}

// "a" passes, so a safe version needs no digit. Names must be lowercase letters and digits with
// inner hyphens only: a capital letter, an edge hyphen, an underscore, a dot or a slash fails.
TEST(TextRules, VersionsAndNames) {
  for (const char* v : {"1.2.3", "v1.2.3", "1.2.3+build_7", "v1.2.3+build_7", "2.1.0-beta", "a"}) {
    EXPECT_TRUE(safeAutoUpdateVersion(v)) << v;
  }
  for (const char* v : {"", ".", "..", "../1.0", ".hidden", "1..0", "1/2", "-1", "1 2", "é"}) {
    EXPECT_FALSE(safeAutoUpdateVersion(v)) << v;
  }
  for (const char* n : {"kelvrin", "kelvrin-next", "k2", "a"}) EXPECT_TRUE(safeAutoUpdateBinaryName(n)) << n;
  for (const char* n : {"Kelvrin", "-kelvrin", "kelvrin-", "kelvrin_x", "", "a/b", "..", "a.b"}) {
    EXPECT_FALSE(safeAutoUpdateBinaryName(n)) << n;
  }
}

// `installed` defaults to "kelvrin", so most rows give five values. Examples: "1.0" from "1.0.0"
// is no move, because missing numbers count as 0. "18446744073709551616" is one past the largest
// uint64_t, cannot be read, and is never applied. An empty installed version never moves.
TEST(ApplyDecision, Table) {
  struct Case {
    const char* binary;
    const char* version;
    const char* current;
    const char* force;
    bool apply;
    const char* installed = "kelvrin";
  } cases[] = {
      {"kelvrin", "2.1.0", "2.0.9", "", true},      {"kelvrin", "2.0.9", "2.0.10", "", false},
      {"kelvrin", "1.0", "1.0.0", "", false},       {"kelvrin", "2.1.0-beta", "2.0.0", "", false},
      {"kelvrin", "2.0.0", "2.0.0", "", false},     {"kelvrin", "1.0.0", "2.0.0", "2.0.0", true},
      {"kelvrin", "1.0.0", "2.0.0", "1.9.0", false}, {"kelvrin", "v2.1", "2.0.9", "", true},
      {"kelvrin", "18446744073709551615", "18446744073709551614", "", true},
      {"kelvrin", "18446744073709551616", "1", "", false},
      {"kelvrin", "2.0.0", "", "", false},
      // Another name goes forward only, as the same name does, unless the
      // manifest names the installed version as the one it moves from.
      {"kelvrin-next", "0.0.1", "9.9.9", "", false},   {"kelvrin-next", "9.9.9", "9.9.9", "", false},
      {"kelvrin-next", "10.0.0", "9.9.9", "", true},   {"kelvrin-next", "0.0.1", "9.9.9", "9.9.9", true},
      {"kelvrin-next", "9.9.9", "9.9.9", "9.9.9", true}, {"kelvrin", "2.0.0", "2.0.0", "2.0.0", false},
      // A renamed installation compares with its own name and version.
      {"kelvrin-next", "0.0.1", "3.0.0", "", false, "kelvrin-next"},
      {"kelvrin-next", "3.0.0", "3.0.0", "", false, "kelvrin-next"},
      {"kelvrin", "3.0.0", "3.0.0", "3.0.0", true, "kelvrin-next"},
      {"kelvrin-next", "3.0.1", "3.0.0", "", true, "kelvrin-next"},
      // The installed version is read as a manifest's is: a pre-release
      // comes before its release, build metadata does not order, and a
      // release installation is not moved onto a pre-release.
      {"kelvrin", "3.0.0", "2.0.1-rc1", "", true},  {"kelvrin", "2.0.1", "2.0.1-rc1", "", true},
      {"kelvrin", "2.0.1-rc2", "2.0.1-rc1", "", true}, {"kelvrin", "2.0.1-rc1", "2.0.1-rc1", "", false},
      {"kelvrin", "2.0.0", "2.0.1-rc1", "", false}, {"kelvrin", "2.0.1-beta", "2.0.1-rc1", "", false},
      {"kelvrin", "3.0.0", "2.0.1+b1", "", true},   {"kelvrin", "2.0.1", "2.0.1+b1", "", false},
      {"kelvrin", "2.0.1+b2", "2.0.1+b1", "", false}, {"kelvrin", "2.0.0", "2.0.1+b1", "", false},
      {"kelvrin", "2.0.2+b1", "2.0.1", "", true},   {"kelvrin", "2.0.2-rc1", "2.0.1", "", false},
      {"kelvrin", "3.0.0", "v2.0.1-rc.1+b.7", "", true}, {"kelvrin", "3.0.0", "2.0.1-", "", false},
      {"kelvrin", "3.0.0", "2.0.1+", "", false},    {"kelvrin", "3.0.0", "2.0.1-rc..1", "", false},
      {"kelvrin-next", "3.0.0", "2.0.1-rc1", "", true},
      {"kelvrin", "1.0.0", "2.0.1-rc1", "2.0.1-rc1", true},
      {"Kelvrin", "9.9.9", "1.0.0", "", false},
      {"-kelvrin", "9.9.9", "1.0.0", "", false},    {"kelvrin_x", "9.9.9", "1.0.0", "", false},
  };
  for (const auto& c : cases) {
    autoUpdateManifest m;
    m.BinaryName = c.binary;
    m.Version = c.version;
    m.ForceUpdateFrom = c.force;
    // The manifest carries no artifacts, so the decision is tested on name, version and
    // forceUpdateFrom alone.
    EXPECT_EQ(shouldApplyAutoUpdateManifest(c.installed, c.current, m), c.apply)
        << c.binary << " " << c.version << " from " << c.installed << " " << c.current << " force " << c.force;
  }
  // Numbers are read by value after an optional "v", so "v01.002" gives {1, 2}. Any pre-release
  // suffix, a bare "v" or an empty number gives nullopt.
  EXPECT_EQ(numericAutoUpdateVersion("v01.002"), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(numericAutoUpdateVersion("2.0.1-rc1")) << "the numbers alone";
  EXPECT_FALSE(numericAutoUpdateVersion("v"));
  EXPECT_FALSE(numericAutoUpdateVersion("1..2"));
}

// Each version before the next, ties on one line.
TEST(VersionOrder, Ascending) {
  // Each inner list is one rank. Every read version is compared with every other, and the result's
  // sign must match the rank order. Ties within a rank must compare as 0 both ways. For example,
  // "1" equals "1.0.0" because missing numbers count as 0, and "1.0.0-01" equals "1.0.0-1" because
  // numeric identifiers compare by value.
  const std::vector<std::vector<const char*>> ascending = {
      {"0.9"},
      {"1.0.0-0.3.7"},
      {"1.0.0-1", "v1.0.0-01", "1.0.0-1+b"},
      {"1.0.0-2"},
      {"1.0.0-10"},
      {"1.0.0-alpha", "1.0.0-alpha+exp.sha.5114f85"},
      {"1.0.0-alpha.1"},
      {"1.0.0-alpha.beta"},
      {"1.0.0-beta"},
      {"1.0.0-beta.2"},
      {"1.0.0-beta.11"},
      {"1.0.0-rc.1"},
      {"1.0.0-rc_1"},
      {"1", "1.0", "1.0.0", "v1.0.0", "1.0.0+20130313144700", "1.0.0+build_7"},
      {"1.0.1-rc1"},
      {"1.0.1"},
      {"18446744073709551615"},
  };
  std::vector<std::pair<size_t, autoUpdateVersionOrder>> read;
  for (size_t rank = 0; rank < ascending.size(); rank++) {
    for (const char* v : ascending[rank]) {
      auto order = readAutoUpdateVersion(v);
      ASSERT_TRUE(order) << v;
      read.emplace_back(rank, *order);
    }
  }
  for (const auto& [ra, a] : read) {
    for (const auto& [rb, b] : read) {
      int want = ra < rb ? -1 : (ra > rb ? 1 : 0);
      int got = compareAutoUpdateVersions(a, b);
      // compareAutoUpdateVersions promises only a sign, so any magnitude is folded to -1, 0 or 1
      // before comparing.
      EXPECT_EQ((got > 0) - (got < 0), want) << ra << " vs " << rb;
    }
  }
  // Refused: empty parts, a trailing "-" or "+", a second "+", spaces, a slash, a letter in the
  // release numbers, and a number past uint64_t.
  for (const char* v : {"", "v", "1..0", "1.0-", "1.0+", "1.0-a..b", "1.0+a+b", "1.0-a b", "x.1", "1.0.",
                        "18446744073709551616", "1.0-rc/1"}) {
    EXPECT_FALSE(readAutoUpdateVersion(v)) << v;
  }
}

// References resolve against the manifest URL's folder. "../files/a.tar.gz" from
// /a/b/manifest.json goes up from /a/b/ to /a/files/a.tar.gz. Extra ".." segments stop at the
// root. A query-only reference keeps the base path and replaces the query.
TEST(ResolveURL, References) {
  std::string base = "https://h.example/a/b/manifest.json?x=1";
  EXPECT_EQ(ResolveURL(base, "../files/a.tar.gz"), "https://h.example/a/files/a.tar.gz");
  EXPECT_EQ(ResolveURL(base, "a.tar.gz"), "https://h.example/a/b/a.tar.gz");
  EXPECT_EQ(ResolveURL(base, "/x/../y"), "https://h.example/y");
  EXPECT_EQ(ResolveURL(base, "//other.example/z"), "https://other.example/z");
  EXPECT_EQ(ResolveURL(base, "http://h.example:81/z"), "http://h.example:81/z");
  EXPECT_EQ(ResolveURL(base, "../../../../x"), "https://h.example/x");
  EXPECT_EQ(ResolveURL(base, "?q"), "https://h.example/a/b/manifest.json?q");
}

// A release server on loopback with a manifest signed by the test key.
class Release : public ::testing::Test {
 protected:
  // Settings are saved before the override and restored by the destructor, so no later test sees
  // the test key or version 2.0.1. The fixture installs as version 2.0.1. The last config field,
  // "owner-1", reappears in the staged .kelvrin-update record checked in StagesVersionDirectory.
  Release() : saved_(Settings()) {
    BuildSettings s = saved_;
    s.autoUpdateVersion = "2.0.1";
    s.autoUpdatePublicKey = Key().public_b64;
    s.autoUpdateOwnershipID = "";
    OverrideBuildSettings(s);
    config_ = {svc_.base_url(), svc_.url("/m/manifest.json"), dir_.Join("root"), dir_.Join("bin"),
               dir_.Join("skills"), "owner-1"};
  }
  ~Release() override { OverrideBuildSettings(saved_); }

  // The payload is signed with the shared test key, so fetches verify against the key placed in
  // the settings.
  void ServeManifest(const std::string& payload) {
    svc_.Script("GET", "/m/manifest.json", FakeResponse::Json(200, Envelope(Key(), payload)));
  }
  // The manifest URL is always /m/manifest.json, so a relative artifact URL resolves against /m/.
  // The release is always version 2.1.0 of "kelvrin". The staged directory is written to `dir`
  // only on success. The returned Error is empty when staging worked.
  Error Stage(const std::string& archive, const std::string& url, const std::string& digest,
              std::string* dir = nullptr) {
    svc_.Script("GET", "/files/a.tar.gz", FakeResponse::Bytes(200, archive));
    autoUpdateArtifact art{"linux-x64", url, digest};
    auto got = downloadAutoUpdate(svc_.url("/m/manifest.json"), "2.1.0", "kelvrin", config_, art);
    if (got.ok() && dir) *dir = *got;
    return got.error();
  }
  // Matches the layout installRoot/clis/<name>/versions/<version> used for version folders.
  std::string VersionDir() const { return config_.installRoot + "/clis/kelvrin/versions/2.1.0"; }
  // Leftovers are files in the state folder whose names start with ".download-", or any entry at
  // all in the staging folder. With the error_code overload, a folder that is missing yields an
  // empty iteration instead of throwing.
  bool NoTemporaries() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(autoUpdateStateDir(config_), ec)) {
      // rfind from position 0 tests for a prefix only.
      if (e.path().filename().string().rfind(".download-", 0) == 0) return false;
    }
    for (const auto& e : std::filesystem::directory_iterator(autoUpdateStagingDir(config_), ec)) {
      (void)e;
      return false;
    }
    return true;
  }

  BuildSettings saved_;
  FakeService svc_;
  TempDir dir_;
  autoUpdateConfig config_;
};

// Without a redirect, finalURL is the requested URL.
TEST_F(Release, FetchesAndVerifiesManifest) {
  ServeManifest(R"({"version":"2.1.0","binaryName":"kelvrin","deprecationMessage":"bye","artifacts":[]})");
  auto got = fetchAutoUpdateManifest(config_.manifestURL, config_.releaseBase);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->manifest.DeprecationMessage, "bye");
  EXPECT_EQ(got->finalURL, config_.manifestURL);
}

TEST_F(Release, ManifestFailures) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  } cases[] = {
      {"unsafe version", R"({"version":"../1.0","binaryName":"kelvrin"})", "manifest has an unsafe release version"},
      {"unsafe force source", R"({"version":"1.0","forceUpdateFrom":"1..0"})", "manifest has an unsafe force-update source"},
  };
  for (const auto& c : cases) {
    ServeManifest(c.payload);
    EXPECT_EQ(fetchAutoUpdateManifest(config_.manifestURL, config_.releaseBase).error().message(), c.error) << c.name;
  }
  // A non-200 status yields an error naming the status and its reason text.
  svc_.Script("GET", "/m/manifest.json", FakeResponse::Json(404, "{}"));
  EXPECT_EQ(fetchAutoUpdateManifest(config_.manifestURL, config_.releaseBase).error().message(),
            "manifest returned 404 Not Found");
  EXPECT_EQ(fetchAutoUpdateManifest("::", config_.releaseBase).error().message(), "invalid configured update URL");
}

TEST_F(Release, ManifestSizeLimit) {
  std::string body = Envelope(Key(), R"({"version":"2.1.0","binaryName":"kelvrin"})");
  // The body is padded with trailing blanks to exactly kMaxManifestBytes and is accepted. One more
  // byte is refused, so the limit is inclusive.
  body.append(kMaxManifestBytes - body.size(), ' ');  // JSON allows trailing blanks
  svc_.Script("GET", "/m/manifest.json", FakeResponse::Json(200, body));
  EXPECT_TRUE(fetchAutoUpdateManifest(config_.manifestURL, config_.releaseBase).ok());
  svc_.Script("GET", "/m/manifest.json", FakeResponse::Json(200, body + " "));
  EXPECT_EQ(fetchAutoUpdateManifest(config_.manifestURL, config_.releaseBase).error().message(),
            "manifest exceeds size limit");
}

TEST_F(Release, RedirectsMustStayOnTheOrigin) {
  ServeManifest(R"({"version":"2.1.0","binaryName":"kelvrin"})");
  // Same port, other host name: this is still a different origin. The zero request count shows the
  // redirect is refused before it is followed.
  std::string other_host = "http://localhost:" + std::to_string(svc_.port()) + "/m/manifest.json";
  svc_.Script("GET", "/away", FakeResponse::Text(302, "").Header("Location", other_host));
  EXPECT_EQ(fetchAutoUpdateManifest(svc_.url("/away"), config_.releaseBase).error().message(),
            "redirect to \"" + other_host + "\" leaves the release origin");
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 0u) << "refused before it is requested";
  // The artifact's redirects likewise: the other host is never asked.
  std::string archive = MakeTarGz({{"kelvrin", '0', "bin"}});
  // The artifact download applies the same origin rule, and its refusal leaves no temporary files
  // behind.
  svc_.Script("GET", "/files/away.tar.gz",
              FakeResponse::Text(302, "").Header("Location", "http://localhost:" + std::to_string(svc_.port()) +
                                                                 "/files/a.tar.gz"));
  EXPECT_EQ(Stage(archive, "/files/away.tar.gz", Sha256Hex(archive)).message(),
            "redirect to \"http://localhost:" + std::to_string(svc_.port()) +
                "/files/a.tar.gz\" leaves the release origin");
  EXPECT_EQ(svc_.Count("GET", "/files/a.tar.gz"), 0u);
  EXPECT_TRUE(NoTemporaries());
  // A relative redirect on the same origin is followed, and finalURL reports where the manifest
  // actually came from.
  svc_.Script("GET", "/near", FakeResponse::Text(302, "").Header("Location", "/m/manifest.json"));
  auto got = fetchAutoUpdateManifest(svc_.url("/near"), config_.releaseBase);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->finalURL, config_.manifestURL);
}

TEST_F(Release, HttpsDowngradeIsRefused) {
  // The TLS server is trusted through its own CA file. Its redirect to the plain-HTTP manifest is
  // refused as a downgrade before that URL is requested.
  FakeService tls({.tls = true});
  ServeManifest(R"({"version":"2.1.0","binaryName":"kelvrin"})");
  tls.Script("GET", "/m/manifest.json", FakeResponse::Text(302, "").Header("Location", config_.manifestURL));
  EXPECT_EQ(fetchAutoUpdateManifest(tls.url("/m/manifest.json"), tls.base_url(), tls.ca_file()).error().message(),
            "redirect to \"" + config_.manifestURL + "\" downgrades HTTPS");
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 0u) << "refused before it is requested";
}

TEST_F(Release, StagesVersionDirectory) {
  // The modes in the archive do not carry over. A member marked 0600 comes out 0755, one marked 0
  // comes out 0644, and the version directory is 0700. A "./" prefix on a member is accepted,
  // unlike a bare "./" directory entry.
  std::string archive = MakeTarGz({{"./kelvrin", '0', "#!/bin/sh\necho new\n", 0600},
                                   {"./bin/", '5'},
                                   {"./bin/x", '0', "x", 0},
                                   {"skills/kelvrin/SKILL.md", '0', "# skill"}});
  std::string digest = Sha256Hex(archive);
  std::string upper;
  // An uppercase digest still matches, so the checksum comparison ignores hex case.
  for (char c : digest) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string dir;
  ASSERT_FALSE(Stage(archive, "../files/a.tar.gz", upper, &dir));
  EXPECT_EQ(dir, VersionDir());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/kelvrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/bin/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(dir + "/skills/kelvrin/SKILL.md"), "# skill");
  auto meta = readAutoUpdateConfig(dir + "/.kelvrin-update");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->ownershipID, "owner-1");
  EXPECT_TRUE(NoTemporaries());
  // The same version again replaces the directory whole.
  ASSERT_FALSE(Stage(MakeTarGz({{"kelvrin", '0', "v2"}}), "/files/a.tar.gz", Sha256Hex(MakeTarGz({{"kelvrin", '0', "v2"}}))));
  EXPECT_EQ(ReadFile(dir + "/kelvrin"), "v2");
  EXPECT_FALSE(FileExists(dir + "/bin/x"));
}

TEST_F(Release, StagingFailuresLeaveNothing) {
  std::string ok_archive = MakeTarGz({{"kelvrin", '0', "bin"}});
  // The URL differs from the server only in port. The wrap to 1 keeps the port in range when the
  // server sits on 65535.
  std::string other_port = "http://127.0.0.1:" + std::to_string(svc_.port() == 65535 ? 1 : svc_.port() + 1) + "/files/a.tar.gz";
  struct Case {
    const char* name;
    std::string archive;
    std::string url;
    std::string digest;  // "" = the archive's own
    std::string error;
  } cases[] = {
      {"wrong digest", ok_archive, "/files/a.tar.gz", std::string(64, 'a'), "artifact checksum mismatch"},
      {"short digest", ok_archive, "/files/a.tar.gz", "abcd", "manifest has an invalid checksum"},
      {"other port", ok_archive, other_port, "", "artifact URL is outside the release origin"},
      {"not http", ok_archive, "ftp://127.0.0.1/a", "", "artifact URL is not HTTP"},
      {"symlink", MakeTarGz({{"kelvrin", '0', "bin"}, {"link", '2', "", 0777, "/etc/passwd"}}), "/files/a.tar.gz", "",
       "artifact contains an unsupported entry type"},
      {"hard link", MakeTarGz({{"kelvrin", '0', "bin"}, {"hard", '1', "", 0644, "kelvrin"}}), "/files/a.tar.gz", "",
       "artifact contains an unsupported entry type"},
      {"fifo", MakeTarGz({{"kelvrin", '0', "bin"}, {"fifo", '6'}}), "/files/a.tar.gz", "",
       "artifact contains an unsupported entry type"},
      {"dot-dot member", MakeTarGz({{"kelvrin", '0', "bin"}, {"../x", '0', "x"}}), "/files/a.tar.gz", "",
       "artifact contains an unsafe path"},
      {"hidden dot-dot", MakeTarGz({{"a/../../x", '0', "x"}}), "/files/a.tar.gz", "", "artifact contains an unsafe path"},
      {"absolute", MakeTarGz({{"/etc/x", '0', "x"}}), "/files/a.tar.gz", "", "artifact contains an unsafe path"},
      {"dot directory", MakeTarGz({{"./", '5'}, {"kelvrin", '0', "bin"}}), "/files/a.tar.gz", "",
       "artifact contains an unsafe path"},
      {"no executable", MakeTarGz({{"other", '0', "bin"}}), "/files/a.tar.gz", "",
       "artifact does not contain the CLI executable"},
      {"executable is a directory", MakeTarGz({{"kelvrin/", '5'}}), "/files/a.tar.gz", "",
       "artifact does not contain the CLI executable"},
      {"member over the size limit", testing::Gzip(testing::TarHeaderOnly("kelvrin", kMaxArtifactBytes + 1)),
       "/files/a.tar.gz", "", "artifact member exceeds size limit"},
  };
  for (const auto& c : cases) {
    // An empty digest in a case means the archive's own SHA-256.
    std::string digest = c.digest.empty() ? Sha256Hex(c.archive) : c.digest;
    EXPECT_EQ(Stage(c.archive, c.url, digest).message(), c.error) << c.name;
    EXPECT_FALSE(FileExists(VersionDir())) << c.name;
    EXPECT_TRUE(NoTemporaries()) << c.name;
  }
  // The sizes of all members count together: a second member that would
  // pass the limit is refused from its header alone.
  auto sized = [](uint64_t second) {
    std::string first = testing::TarHeaderOnly("kelvrin", 10) + std::string(10, 'x') + std::string(502, '\0');
    return testing::Gzip(first + testing::TarHeaderOnly("big", second));
  };
  std::string over = sized(kMaxArtifactBytes - 10 + 1);
  EXPECT_EQ(Stage(over, "/files/a.tar.gz", Sha256Hex(over)).message(), "artifact member exceeds size limit");
  std::string exact = sized(kMaxArtifactBytes - 10);
  Error truncated = Stage(exact, "/files/a.tar.gz", Sha256Hex(exact));
  EXPECT_TRUE(truncated) << "the body is missing";
  EXPECT_NE(truncated.message(), "artifact member exceeds size limit");
  EXPECT_TRUE(NoTemporaries());

  // A missing artifact reports its HTTP status.
  svc_.Script("GET", "/files/gone.tar.gz", FakeResponse::Text(404, ""));
  autoUpdateArtifact art{"linux-x64", "/files/gone.tar.gz", std::string(64, 'a')};
  EXPECT_EQ(downloadAutoUpdate(config_.manifestURL, "2.1.0", "kelvrin", config_, art).error().message(),
            "artifact returned 404 Not Found");
  // A manifest URL outside the release origin is refused before the artifact is requested.
  EXPECT_EQ(downloadAutoUpdate("https://elsewhere.example/m", "2.1.0", "kelvrin", config_, art).error().message(),
            "manifest URL is outside the release origin");
}

}  // namespace
}  // namespace kelvrin::selfupdate
