/*
 * Tests the update machinery of release.cc and release_record.cc. Tables check version comparison,
 * checksum lookup and the feed record's accepted and refused shapes. Archives built by MakeTarGz
 * check extraction. Temporary folders check executable replacement, including refusals of another
 * user's folders and links when running as root. A FakeService serves the feed, the release site
 * and redirecting downloads through the environment's base URLs, and records the requests it gets.
 */
#include "internal/selfupdate/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "internal/buildinfo/buildinfo.h"
#include "internal/base/environment.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

using kelvrin::testing::FakeResponse;
using kelvrin::testing::FakeService;
using kelvrin::testing::Sha256Hex;
using kelvrin::testing::TempDir;
using testing::MakeTarGz;

// Some traces: "2.1" gives {2,1,0}, newer than {2,0,9}. "2.0.1-rc1" is cut to {2,0,1}, equal, so
// not newer. "9999999999999999999.0.0" becomes {0,0,0}. "9223372036854775807" gives
// {INT64_MAX,0,0}.
TEST(SemverNewer, Table) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  } cases[] = {
      {"2.0.1", "v2.0.2", true},      {"2.0.1", "2.0.2", true},       {"2.0.1", "v2.0.1", false},
      {"2.0.1", "2.0.1-rc1", false},  {"2.0.9", "2.1", true},         {"2.0.1", "2.0.1.4", false},
      {"2.0.0", "2.0.1.4", false},    {"2.0.1", "v3", true},          {"2.0.1", "2.0.0", false},
      {"2.0.1", " v2.0.10 ", true},   {"2.0.1", "x.y.z", false},      {"0.0.0", "0.0.1+build", true},
      {"2.0.1", "9999999999999999999.0.0", false},  {"0.0.1", "9223372036854775807", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semverNewer(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  }
}

TEST(UpdateAssetName, Platform) { EXPECT_EQ(updateAssetName("2.0.2"), "kelvrin_2.0.2_linux_amd64.tar.gz"); }

// The upper-case copy of the real digest shows that the comparison is case-sensitive.
TEST(VerifyChecksum, Table) {
  std::string archive = "archive bytes";
  std::string sum = Sha256Hex(archive);
  std::string upper;
  // The cast to unsigned char keeps std::toupper defined for every byte.
  for (char c : sum) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const std::string asset = "kelvrin_2.0.2_linux_amd64.tar.gz";
  struct Case {
    std::string name;
    std::string checksums;
    std::string error;  // "" for success
  } cases[] = {
      {"match", sum + "  " + asset + "\n", ""},
      {"crlf", sum + "  " + asset + "\r\n", ""},
      {"first line decides", "0000  " + asset + "\n" + sum + "  " + asset + "\n",
       "checksum mismatch for " + asset + ": expected 0000, got " + sum},
      {"upper case", upper + "  " + asset + "\n",
       "checksum mismatch for " + asset + ": expected " + upper + ", got " + sum},
      {"three fields do not count", sum + "  " + asset + " extra\n", "no checksum entry for " + asset},
      {"star prefix", sum + " *" + asset + "\n", "no checksum entry for " + asset},
      {"other asset", sum + "  other.tar.gz\n", "no checksum entry for " + asset},
  };
  for (const auto& c : cases) {
    Error e = verifyChecksum(c.checksums, asset, archive);
    EXPECT_EQ(e.message(), c.error) << c.name;
  }
}

TEST(ExtractBinary, FindsRegularKelvrinAnywhere) {
  // '0', '5' and '2' are the tar type flags for a regular file, a folder and a symbolic link. The
  // link dist/kelvrin comes first and is passed over, so the later regular dist/bin/kelvrin is
  // returned.
  std::string tgz = MakeTarGz({{"README.md", '0', "readme"},
                               {"dist/", '5'},
                               {"dist/kelvrin", '2', "", 0777, "/bin/sh"},
                               {"dist/bin/kelvrin", '0', "ELF new", 0755}});
  auto bin = extractBinary(tgz);
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  EXPECT_EQ(*bin, "ELF new");
}

TEST(ExtractBinary, Failures) {
  auto missing = extractBinary(MakeTarGz({{"kelvrin-other", '0', "x"}}));
  EXPECT_EQ(missing.error().message(), "kelvrin not found in archive");
  EXPECT_FALSE(extractBinary("not gzip at all").ok());
  std::string noise;
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; i++) noise.push_back(static_cast<char>(rng() & 0xff));
  std::string tgz = MakeTarGz({{"kelvrin", '0', noise}});
  // The 100000 pseudo-random bytes barely compress, so cutting the archive in half cuts into the
  // member's data. The fixed seed 7 makes the bytes the same on every run.
  EXPECT_FALSE(extractBinary(tgz.substr(0, tgz.size() / 2)).ok());
}

TEST(ReplaceExecutable, ThroughSymlinkReplacesTargetAndKeepsLink) {
  TempDir dir;
  std::string real = dir.Join("real-kelvrin");
  std::string link = dir.Join("kelvrin");
  ASSERT_TRUE(kelvrin::testing::WriteFile(real, "old"));
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // A stale side file (even a link pointing elsewhere) is not written through.
  std::string elsewhere = dir.Join("elsewhere");
  ASSERT_TRUE(kelvrin::testing::WriteFile(elsewhere, "keep"));
  // A stale real-kelvrin.new link pointing at "elsewhere" must not be written through.
  ASSERT_EQ(symlink(elsewhere.c_str(), (real + ".new").c_str()), 0);

  auto path = replaceExecutableAt(link, "new");
  ASSERT_TRUE(path.ok()) << path.error().message();
  // The resolved target is returned, not the link that was passed in.
  EXPECT_EQ(*path, real);
  EXPECT_EQ(kelvrin::testing::ReadFile(real), "new");
  EXPECT_EQ(kelvrin::testing::ReadFile(elsewhere), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The side file left there is no part of the replacement: left as it
  // was, and no temporary file stays beside the program.
  EXPECT_EQ(kelvrin::testing::LinkTarget(real + ".new"), elsewhere);
  // No ".tmp-" file may remain beside the program.
  for (const std::string& name : kelvrin::testing::ListDir(dir.path())) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

TEST(ReplaceExecutable, UnwritableFolderChangesNothing) {
  // Root ignores the folder's mode bits, so the 0500 below would not stop the write.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  std::string exe = dir.Join("kelvrin");
  ASSERT_TRUE(kelvrin::testing::WriteFile(exe, "old"));
  chmod(dir.path().c_str(), 0500);
  auto path = replaceExecutableAt(exe, "new");
  // The mode is restored before the checks so the temporary folder can still be removed.
  chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(path.ok());
  EXPECT_EQ(kelvrin::testing::ReadFile(exe), "old");
}

// Root's update of a program reached by another user's way: a link of
// theirs to a folder of root's, a link of theirs at the program's name (in
// their folder, or in one all users can write). Each is refused, naming
// whose it is, and root's program is left as it was.
TEST(ReplaceExecutable, AnotherUsersWayIsRefusedAndRootsProgramKept) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's links need root";
  TempDir dir;
  // 0755 lets the other user reach the folders beneath.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string vault = dir.Join("vault"), theirs = dir.Join("theirs"), shared = dir.Join("shared");
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  ASSERT_TRUE(kelvrin::testing::WriteFile(vault + "/kelvrin", "root's"));
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // 01777 makes the folder writable by everyone, with the sticky bit set.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(kelvrin::testing::AsNobody([&] {
    return symlink(vault.c_str(), (theirs + "/bin").c_str()) == 0 &&
           symlink((vault + "/kelvrin").c_str(), (theirs + "/kelvrin").c_str()) == 0 &&
           symlink((vault + "/kelvrin").c_str(), (shared + "/kelvrin").c_str()) == 0;
  }));
  const struct {
    std::string exe, refused;
  } cases[] = {
      {theirs + "/bin/kelvrin", "the folder " + theirs + " is owned by nobody"},
      {theirs + "/kelvrin", "the folder " + theirs + " is owned by nobody"},
      {shared + "/kelvrin", "a link owned by nobody"},
  };
  for (const auto& c : cases) {
    auto path = replaceExecutableAt(c.exe, "new");
    ASSERT_FALSE(path.ok()) << c.exe;
    EXPECT_EQ(path.error().message(), "open " + c.exe + ": " + c.refused + ", not by this user or root");
    EXPECT_EQ(kelvrin::testing::ReadFile(vault + "/kelvrin"), "root's") << c.exe;
    // The vault holding only kelvrin shows that no temporary or side file was left there.
    EXPECT_EQ(kelvrin::testing::ListDir(vault), std::vector<std::string>{"kelvrin"}) << c.exe;
  }
}

TEST(ReleaseFeed, LookupAndErrors) {
  FakeService svc;
  // The base is padded with spaces and trailing slashes; trimming them still yields the scripted
  // path.
  base::Environment env{{"KELVRIN_UPDATE_API_BASE", std::string(" ").append(svc.base_url()).append("/// ")}};
  svc.Script("GET", "/repos/o/r/releases/latest",
             FakeResponse::Json(200, R"({"tag_name":"v2.0.2","assets":[{"name":"a","browser_download_url":"http://x/a"}],"other":1})"));
  auto rel = fetchLatestRelease("o/r", env);
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(rel->TagName, "v2.0.2");
  ASSERT_EQ(rel->Assets.size(), 1u);
  EXPECT_EQ(rel->Assets[0].URL, "http://x/a");
  // The release feed refuses requests without a User-Agent.
  auto asked = svc.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("User-Agent"), "kelvrin/" + std::string(buildinfo::Version()));

  // A 404 body is never parsed; the status alone decides the error.
  svc.Script("GET", "/repos/o/r/releases/latest", FakeResponse::Json(404, "{}"));
  EXPECT_EQ(fetchLatestRelease("o/r", env).error().message(),
            "release lookup returned HTTP 404 for " + svc.base_url() + "/repos/o/r/releases/latest");
  svc.Script("GET", "/repos/o/r/releases/latest", FakeResponse::Json(200, "{nope"));
  EXPECT_EQ(fetchLatestRelease("o/r", env).error().message().rfind("parsing release response: ", 0), 0u);
}

// Notable cases: "others skipped" shows that a tag_name inside another member's object is not
// taken, and that "assets":null leaves the list empty. "deep skipped member" nests 100000 arrays.
TEST(ReleaseFeed, ReadsTheRecordOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for a record
    std::string tag = "";
    std::vector<std::pair<std::string, std::string>> assets = {};
  } cases[] = {
      {"null", "null", ""},
      {"empty", "{}", ""},
      {"record", R"({"tag_name":"v2.0.2","assets":[{"name":"a","browser_download_url":"u","size":3},{}]})", "", "v2.0.2",
       {{"a", "u"}, {"", ""}}},
      {"others skipped", R"({"body":{"tag_name":"x","assets":[1]},"tag_name":"v1","x":[[{"name":2}]],"assets":null})", "",
       "v1"},
      {"nulls", R"({"tag_name":null,"assets":[{"name":null,"browser_download_url":null,"uploader":{"name":1}}]})", "", "",
       {{"", ""}}},
      {"escapes", R"({"tag_name":"v\u0031","assets":[{"name":"\"a\""}]})", "", "v1", {{"\"a\"", ""}}},
      {"last of a repeated member", R"({"assets":[{"name":"a"}],"assets":[{"name":"b"}]})", "", "", {{"b", ""}}},
      {"deep skipped member", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"tag_name":"v3"})",
       "", "v3"},
      {"not an object", "[]", "release is not an object"},
      {"a string", R"("v1")", "release is not an object"},
      {"tag a number", R"({"tag_name":2})", "tag_name is not a string"},
      {"tag an object", R"({"tag_name":{}})", "tag_name is not a string"},
      {"assets an object", R"({"assets":{}})", "assets is not an array"},
      {"assets a string", R"({"assets":"a"})", "assets is not an array"},
      {"asset a string", R"({"assets":["a"]})", "asset is not an object"},
      {"asset null", R"({"assets":[null]})", "asset is not an object"},
      {"asset an array", R"({"assets":[[]]})", "asset is not an object"},
      {"asset name a number", R"({"assets":[{"name":1}]})", "asset name is not a string"},
      {"asset url an array", R"({"assets":[{"browser_download_url":[]}]})", "asset browser_download_url is not a string"},
      {"broken", "{nope", "invalid JSON at byte 3"},
      {"trailing data", "{} {}", "invalid JSON at byte 4"},
      {"empty input", "", "invalid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    auto rel = parseReleaseRecord(c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(rel.error().message(), "parsing release response: " + c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(rel.ok()) << c.name << ": " << rel.error().message();
    EXPECT_EQ(rel->TagName, c.tag) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : rel->Assets) got.emplace_back(a.Name, a.URL);
    EXPECT_EQ(got, c.assets) << c.name;
  }
}

TEST(ReleaseFeed, AnswerBeyondTheRecordBoundIsRefused) {
  FakeService svc;
  base::Environment env{{"KELVRIN_UPDATE_API_BASE", svc.base_url()}};
  // The body is built to exactly kMaxReleaseRecord bytes: "{}," repeated, cut to the bound minus
  // 2, a trailing comma turned into a space, then "]}".
  std::string body = R"({"tag_name":"v2.0.2","assets":[)";
  while (body.size() < kMaxReleaseRecord - 3) body += "{},";
  body.resize(kMaxReleaseRecord - 2);
  if (body.back() == ',') body.back() = ' ';
  body += "]}";
  ASSERT_EQ(body.size(), kMaxReleaseRecord);
  svc.Script("GET", "/repos/o/r/releases/latest", FakeResponse::Json(200, body));
  auto rel = fetchLatestRelease("o/r", env);
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(rel->TagName, "v2.0.2");
  // One byte more is refused with "exceeds 512 KiB", which is (512 << 10) >> 10.
  svc.Script("GET", "/repos/o/r/releases/latest", FakeResponse::Json(200, body + " "));
  EXPECT_EQ(fetchLatestRelease("o/r", env).error().message(),
            "the answer of " + svc.base_url() + "/repos/o/r/releases/latest exceeds 512 KiB");
}

TEST(ReleaseFeed, ResolvedValues) {
  // The repository value is padded with white space, and the mirror value ends in two slashes.
  base::Environment env{{"KELVRIN_UPDATE_REPO", "  me/fork \n"},
                        {"KELVRIN_UPDATE_MIRROR", "https://m.example/releases/latest//"}};
  EXPECT_EQ(resolvedUpdateRepo(env), "me/fork");
  EXPECT_EQ(updateMirrorBase(env), "https://m.example/releases/latest");
  // A value of only spaces falls back to the build's repository.
  env.Set("KELVRIN_UPDATE_REPO", "   ");
  EXPECT_EQ(resolvedUpdateRepo(env), Settings().updateRepo);
}

TEST(ReleaseFeed, PlainHTTPOnlyToLoopback) {
  base::Environment env{{"KELVRIN_UPDATE_API_BASE", "http://example.com"}};
  auto rel = fetchLatestRelease("o/r", env);
  ASSERT_FALSE(rel.ok());
  // A plain-HTTP base that is not loopback is refused, and the error mentions "plain HTTP".
  EXPECT_NE(rel.error().message().find("plain HTTP"), std::string::npos) << rel.error().message();
}

TEST(ReleaseSite, TagFromFirstKelvrinName) {
  FakeService svc;
  base::Environment env{{"KELVRIN_UPDATE_MIRROR", svc.url("/releases/latest")}};
  // Only the eeee line sets the tag. The three lines before it have no version part, the arm64
  // line comes too late, and "three fields here" does not count. That leaves six counted names
  // plus checksums.txt: seven assets, with the 2.0.3 archive at index 4.
  svc.Script("GET", "/releases/latest/checksums.txt",
             FakeResponse::Text(200,
                                "aaaa  other.txt\n"
                                "bbbb  kelvrin_\n"
                                "cccc  kelvrin_nounderscore\n"
                                "dddd  kelvrin__x\n"
                                "eeee  kelvrin_2.0.3_linux_amd64.tar.gz\n"
                                "ffff  kelvrin_9.9.9_linux_arm64.tar.gz\n"
                                "three fields here\n"));
  auto rel = fetchLatestFromMirror(env);
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(rel->TagName, "v2.0.3");
  ASSERT_EQ(rel->Assets.size(), 7u);
  EXPECT_EQ(rel->Assets[4].URL, svc.url("/releases/latest/kelvrin_2.0.3_linux_amd64.tar.gz"));
  EXPECT_EQ(rel->Assets.back().Name, "checksums.txt");

  // With no kelvrin_ name the release site gives no release.
  svc.Script("GET", "/releases/latest/checksums.txt", FakeResponse::Text(200, "aaaa  other.txt\n"));
  EXPECT_EQ(fetchLatestFromMirror(env).error().message(),
            "mirror checksums.txt at " + svc.url("/releases/latest") + " lists no kelvrin_<version>_* asset");
}

TEST(DownloadBytes, FollowsRedirectsAndReportsStatus) {
  FakeService svc;
  // The 302 to /b is followed, and the binary body, which begins with a NUL, comes back whole.
  svc.Script("GET", "/a", FakeResponse::Text(302, "").Header("Location", "/b"));
  svc.Script("GET", "/b", FakeResponse::Bytes(200, std::string("\0bin", 4)));
  auto body = downloadBytes(svc.url("/a"), base::Environment());
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, std::string("\0bin", 4));
  svc.Script("GET", "/loop", FakeResponse::Text(302, "").Header("Location", "/loop"));
  auto loop = downloadBytes(svc.url("/loop"), base::Environment());
  EXPECT_FALSE(loop.ok());
  // A redirect loop is given up after eleven requests to /loop.
  EXPECT_EQ(svc.Count("GET", "/loop"), 11u);
  // A path the service has no script for answers 404, and that status is reported with the full
  // URL.
  EXPECT_EQ(downloadBytes(svc.url("/missing"), base::Environment()).error().message(),
            "download returned HTTP 404 for " + svc.url("/missing"));
}

}  // namespace
}  // namespace kelvrin::selfupdate
