// `kelvrin update` run as a user would, against a release feed and a
// release site served on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/selfupdate/selfupdate_testing.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using selfupdate::testing::MakeTarGz;
using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::Sandbox;
using testing::Sha256Hex;

const std::string kAsset = "kelvrin_2.0.2_linux_amd64.tar.gz";
const std::string kNewProgram = "#!/bin/sh\necho replaced kelvrin\n";

class Update : public ::testing::Test {
 protected:
  Update() {
    // Besides the program, the archive holds a README, so the program is not the only entry, and
    // the program sits in a versioned folder with mode 0755; a later test checks that this mode
    // reaches the installed file.
    archive_ = MakeTarGz({{"kelvrin_2.0.2/README.md", '0', "read me"},
                          {"kelvrin_2.0.2/kelvrin", '0', kNewProgram, 0755}});
    // A checksum list in the sha256sum layout of digest, two spaces and name; its first line is
    // another platform's asset with an unrelated digest, so a program that took the first line
    // instead of matching the name would fail verification.
    checksums_ = Sha256Hex("other") + "  kelvrin_2.0.2_linux_arm64.tar.gz\n" + Sha256Hex(archive_) + "  " +
                 kAsset + "\n";
    svc_.Script("GET", "/dl/" + kAsset, FakeResponse::Bytes(200, archive_));
    svc_.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, checksums_));
    // The program under test: a copy of kelvrin reached through a link.
    real_ = sb_.root() + "/opt/kelvrin-2.0.1";
    link_ = sb_.root() + "/bin/kelvrin";
    fs::create_directories(sb_.root() + "/opt");
    fs::create_directories(sb_.root() + "/bin");
    // A copy of the built program, so a test can overwrite it through the update without touching
    // the build output other tests run.
    fs::copy_file(ProgramPath("kelvrin"), real_);
    EXPECT_EQ(symlink(real_.c_str(), link_.c_str()), 0);
  }

  // Scripts the latest-release answer with a tag and a list of assets whose download links point
  // back at the fake service; either entry can be dropped to provoke the missing-asset errors, and
  // the comma is added only when both are present, so both false gives "[]".
  void Feed(const std::string& tag, bool with_checksums = true, bool with_archive = true) {
    std::string assets = "[";
    if (with_archive) {
      assets += R"({"name":")" + kAsset + R"(","browser_download_url":")" + svc_.url("/dl/" + kAsset) + "\"}";
    }
    if (with_checksums) {
      if (with_archive) assets += ",";
      assets += R"({"name":"checksums.txt","browser_download_url":")" + svc_.url("/dl/checksums.txt") + "\"}";
    }
    assets += "]";
    svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest",
                FakeResponse::Json(200, R"({"tag_name":")" + tag + R"(","assets":)" + assets + "}"));
  }

  // Runs through the link, as a user would, with the release lookup and the release-site fallback
  // both pointed at the fake service.
  testing::RunResult Run(std::vector<std::string> args) {
    RunOptions opts;
    opts.env = {{"KELVRIN_UPDATE_API_BASE", svc_.url("/api/")},
                {"KELVRIN_UPDATE_MIRROR", svc_.url("/site/releases/latest")}};
    return sb_.Run(link_, args, opts);
  }

  // Counts archive fetches from both the feed's link and the release site, so a zero proves
  // neither source was asked.
  size_t Downloads() const { return svc_.Count("GET", "/dl/" + kAsset) + svc_.Count("GET", "/site/releases/latest/" + kAsset); }

  FakeService svc_;
  Sandbox sb_;
  std::string archive_, checksums_, real_, link_;
};

// A plain or v-prefixed tag equal to the current version is up to date, a 2.0.1-rc1 tag still
// reports up to date while printing the tag's version, extra arguments are tolerated, --quiet does
// not silence the notice of an update, and an older latest release (2.0.0) is only checked for
// exit status and an empty standard error.
TEST_F(Update, UpToDateAndCheckNeverDownload) {
  struct Case {
    std::string tag;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"v2.0.1", {"update"}, "kelvrin 2.0.1 is up to date (latest: 2.0.1)\n"},
      {"2.0.1", {"update", "--check"}, "kelvrin 2.0.1 is up to date (latest: 2.0.1)\n"},
      {"v2.0.1-rc1", {"update", "extra", "args"}, "kelvrin 2.0.1 is up to date (latest: 2.0.1-rc1)\n"},
      {"v2.0.2", {"update", "--check"}, "update available: 2.0.1 -> 2.0.2\nRun 'kelvrin update' to install.\n"},
      {"2.0.2", {"update", "--check", "--quiet"}, "update available: 2.0.1 -> 2.0.2\nRun 'kelvrin update' to install.\n"},
      {"v2.0.2", {"update", "--check", "--json"}, "{\n  \"current\": \"2.0.1\",\n  \"latest\": \"2.0.2\",\n  \"update_available\": true\n}\n"},
      {"v2.0.0", {"update", "--json", "--compact"}, ""},
  };
  for (const auto& c : cases) {
    // Each case re-scripts the feed before its run, so every case sees its own tag.
    Feed(c.tag);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.tag << "\n" << r.Describe();
    // An empty expected output means the case checks only the exit status and standard error.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.tag;
    }
    EXPECT_EQ(r.err, "") << c.tag;
  }
  // Checked once after all cases: none of them fetched the archive or changed the installed
  // program.
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_NE(ReadFile(real_), kNewProgram);
}

TEST_F(Update, DryRunReportsAndWritesNothing) {
  Feed("v2.0.2");
  const std::string before = ReadFile(real_);
  // The printed path is the fully resolved target, not the link, so the expectation is built from
  // fs::canonical.
  const std::string resolved = fs::canonical(real_).string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--dry-run", "update"},
       "dry run: would update 2.0.1 -> 2.0.2, replacing " + resolved + " (nothing downloaded or written)\n"},
      {{"update", "--dry-run", "--quiet"},
       "dry run: would update 2.0.1 -> 2.0.2, replacing " + resolved + " (nothing downloaded or written)\n"},
      {{"update", "--dry-run", "--json"}, "{\n  \"current\": \"2.0.1\",\n  \"dry_run\": true,\n  \"path\": \"" +
                                              resolved +
                                              "\",\n  \"updated\": false,\n  \"version\": \"2.0.2\"\n}\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Compared after every case, so a later case cannot hide a write made by an earlier one.
    EXPECT_EQ(ReadFile(real_), before);  // byte for byte the program that ran
  }
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_EQ(svc_.Count("GET", "/dl/checksums.txt"), 0u);
  std::vector<std::string> files;
  // Only the original file may remain in the folder; any staged download or temporary copy would
  // show up here.
  for (const auto& e : fs::directory_iterator(sb_.root() + "/opt")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"kelvrin-2.0.1"});
}

TEST_F(Update, InstallsVerifiedReleaseAtTheLinkTarget) {
  Feed("v2.0.2");
  auto r = Run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string resolved = fs::canonical(real_).string();
  EXPECT_EQ(r.out, "downloading " + kAsset + " ...\nupdated to 2.0.2 (" + resolved + ")\n");
  EXPECT_EQ(ReadFile(real_), kNewProgram);
  struct stat st {};
  // lstat examines the link itself, proving the update did not replace the link with a file; the
  // stat that follows reads the target's mode.
  ASSERT_EQ(lstat(link_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A name holding ".tmp-" would be a staging file left behind after the rename.
  for (const std::string& name : testing::ListDir(sb_.root() + "/opt")) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
  // Running the link with no arguments now runs the shell script from the archive, which proves
  // the new program is what the link reaches.
  auto after = sb_.Run(link_, {});
  EXPECT_EQ(after.out, "replaced kelvrin\n") << after.Describe();
}

TEST_F(Update, QuietAndJsonOutputs) {
  Feed("v2.0.2");
  auto quiet = Run({"update", "--quiet"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.Describe();
  EXPECT_EQ(quiet.out, "updated to 2.0.2 (" + fs::canonical(real_).string() + ")\n");

  // The first update replaced the program with the script, which cannot update anything, so the
  // original is copied back before each further run.
  fs::copy_file(ProgramPath("kelvrin"), real_, fs::copy_options::overwrite_existing);
  auto json = Run({"update", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.Describe();
  EXPECT_EQ(json.out, "{\n  \"path\": \"" + fs::canonical(real_).string() +
                          "\",\n  \"updated\": true,\n  \"version\": \"2.0.2\"\n}\n");
  // Under --json, standard output holds only the result object, so the progress line moves to
  // standard error.
  EXPECT_EQ(json.err, "downloading " + kAsset + " ...\n");

  fs::copy_file(ProgramPath("kelvrin"), real_, fs::copy_options::overwrite_existing);
  auto both = Run({"update", "--json", "--quiet"});
  ASSERT_EQ(both.exit_code, 0) << both.Describe();
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(ReadFile(real_), kNewProgram);
}

TEST_F(Update, ReleaseSiteAnswersWhenTheFeedFails) {
  // The feed fails with 404, and the release site serves both files under its latest path; the
  // fallback is silent on success, and the archive is fetched from the site exactly once.
  svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest", FakeResponse::Json(404, R"({"message":"Not Found"})"));
  svc_.Script("GET", "/site/releases/latest/checksums.txt", FakeResponse::Text(200, checksums_));
  svc_.Script("GET", "/site/releases/latest/" + kAsset, FakeResponse::Bytes(200, archive_));
  auto r = Run({"update"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(real_), kNewProgram);
  EXPECT_EQ(svc_.Count("GET", "/site/releases/latest/" + kAsset), 1u);
}

TEST_F(Update, FailuresLeaveTheProgramAlone) {
  const std::string original = ReadFile(real_);
  std::string bad_archive = MakeTarGz({{"kelvrin", '0', "evil"}});
  // The cases run in order on one fixture and scripted routes persist between them, so each setup
  // re-scripts every route it depends on; for example, the upper-case case puts the good archive
  // back after the mismatch case. The two cases without a setup lambda drop an asset from the feed
  // instead: checksums.txt in one, the archive in the other, whose tag without a v appears in the
  // error as given.
  struct Case {
    const char* name;
    std::function<void()> setup;
    int exit_code;
    std::string err;  // prefix
  } cases[] = {
      {"checksum mismatch",
       [&] {
         Feed("v2.0.2");
         // The bad archive's digest differs from the one still listed in checksums.txt, which is
         // the error's "expected" value.
         svc_.Script("GET", "/dl/" + kAsset, FakeResponse::Bytes(200, bad_archive));
       },
       5, "Error: checksum mismatch for " + kAsset + ": expected " + Sha256Hex(archive_) + ", got " + Sha256Hex(bad_archive) + "\n"},
      {"upper-case digest",
       [&] {
         Feed("v2.0.2");
         std::string upper;
         // The same digest in upper-case hex is still refused as a mismatch, so the digest
         // comparison is case-sensitive; only the message prefix up to the asset name is checked.
         for (char ch : Sha256Hex(archive_)) upper.push_back(static_cast<char>(std::toupper(ch)));
         svc_.Script("GET", "/dl/" + kAsset, FakeResponse::Bytes(200, archive_));
         svc_.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, upper + "  " + kAsset + "\n"));
       },
       5, "Error: checksum mismatch for " + kAsset},
      {"no checksums in release", [&] { Feed("v2.0.2", false, true); }, 5,
       "Error: release v2.0.2 has no checksums.txt; refusing to install unverified binaries\n"},
      {"no archive in release", [&] { Feed("2.0.2", true, false); }, 5,
       "Error: release 2.0.2 has no asset " + kAsset + " for this platform\n"},
      {"archive without kelvrin",
       [&] {
         // The checksum list is re-scripted to this archive's digest, so verification passes and
         // the failure comes only from the missing program inside.
         std::string other = MakeTarGz({{"README.md", '0', "x"}});
         Feed("v2.0.2");
         svc_.Script("GET", "/dl/" + kAsset, FakeResponse::Bytes(200, other));
         svc_.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, Sha256Hex(other) + "  " + kAsset + "\n"));
       },
       5, "Error: kelvrin not found in archive\n"},
      {"download fails",
       [&] {
         Feed("v2.0.2");
         svc_.Script("GET", "/dl/" + kAsset, FakeResponse::Text(500, "boom"));
       },
       5, "Error: download returned HTTP 500 for " + svc_.url("/dl/" + kAsset) + "\n"},
      {"feed and site fail",
       [&] {
         svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest", FakeResponse::Json(500, "{}"));
         svc_.Script("GET", "/site/releases/latest/checksums.txt", FakeResponse::Text(404, ""));
       },
       5,
       "Error: release lookup returned HTTP 500 for " + svc_.url("/api/repos/kelvrin-dev/kelvrin-cli/releases/latest") +
           "; the release site also failed: download returned HTTP 404 for " +
           svc_.url("/site/releases/latest/checksums.txt") + " \u2014 download manually from " +
           svc_.url("/site/releases/latest") + " or `npm install -g @kelvrin/cli`\n"},
  };
  for (const auto& c : cases) {
    c.setup();
    // The --json flag lets the check confirm that a failure prints no result object on standard
    // output.
    auto r = Run({"update", "--json"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.Describe();
    std::string err = r.err;
    // Under --json the progress line goes to standard error.
    if (err.rfind("downloading ", 0) == 0) err = err.substr(err.find('\n') + 1);
    // Compares only the first c.err.size() bytes, so the expected text acts as a prefix.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name << ": failures print no JSON";
    EXPECT_EQ(ReadFile(real_), original) << c.name;
  }
}

// A release record is a few kilobytes: a feed answering with tens of MiB
// is refused once it passes 512 KiB, read without a tree of it (the check
// took some 64 times the answer's size when it built one).
TEST_F(Update, HugeFeedAnswerIsRefused) {
  std::string body = R"({"tag_name":"v2.0.2","assets":[)";
  // The body grows to 30u << 20 bytes, which is 31,457,280, using three-byte "{}," entries;
  // reserve avoids repeated reallocation, and the closing "{}]}" keeps the document valid JSON, so
  // only its size causes the refusal.
  body.reserve(30u << 20);
  while (body.size() < (30u << 20)) body += "{},";
  body += "{}]}";
  svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest", FakeResponse::Json(200, std::move(body)));
  const std::string feed = svc_.url("/api/repos/kelvrin-dev/kelvrin-cli/releases/latest");
  auto r = Run({"update", "--check"});
  EXPECT_EQ(r.exit_code, 5) << r.Describe();
  // The release-site routes are not scripted here, so the fallback fails too, and the message
  // names both the size limit and the site failure.
  EXPECT_EQ(r.err.rfind("Error: the answer of " + feed + " exceeds 512 KiB; the release site also failed: ", 0), 0u)
      << r.err;
  EXPECT_EQ(r.out, "");

  std::map<std::string, std::string> env = sb_.BaseEnv();
  env["KELVRIN_UPDATE_API_BASE"] = svc_.url("/api/");
  env["KELVRIN_UPDATE_MIRROR"] = svc_.url("/site/releases/latest");
  // A second run through PipedProgram to measure peak memory; standard error is discarded, input
  // is closed so the program sees end of input, and output lines are drained until none arrive
  // within kWait.
  testing::PipedProgram program(link_, {.args = {"update", "--check"}, .env = env, .work_dir = sb_.work_dir(),
                                        .stderr_to_null = true});
  ASSERT_GT(program.pid(), 0) << program.error();
  program.CloseInput();
  while (program.ReadLine(testing::kWait)) {
  }
  auto exit = program.Wait(testing::kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 5) << exit->status;
  // The program and its libraries, and what this test process held when it
  // started it (the 30 MiB answer among it).
  constexpr long kBoundKiB = 192 * 1024;
  // kBoundKiB is 196,608 KiB, or 192 MiB; building a tree at some 64 times the 30 MiB answer would
  // need near 1,920 MiB and exceed it by far.
  EXPECT_PEAK_BELOW_KIB(exit->peak_kib, kBoundKiB);
}

TEST_F(Update, ReplacementFailureIsStatusOne) {
  if (geteuid() == 0) GTEST_SKIP() << "root can write into a read-only folder";
  Feed("v2.0.2");
  // A read-only folder stops the replacement from being written beside the target; the mode is
  // restored right after the run so the sandbox can still be removed even if the expectations
  // fail.
  chmod((sb_.root() + "/opt").c_str(), 0555);
  auto r = Run({"update"});
  chmod((sb_.root() + "/opt").c_str(), 0755);
  // A failure while installing exits with status 1, distinct from the status 5 the lookup and
  // verification failures above give.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err.rfind("Error: installing update: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kelvrin
