// A save that writes the configuration in place (through a link to a file
// not made yet, or a file with a second name), caught just after it marked
// the file incomplete, as a user would catch it: killed there, or stopped
// there (Ctrl-Z). A reader then waits for the stopped writer, says so once
// on standard error and ends at Ctrl-C, and reads the new settings once the
// writer went on; a save of another file whose long name is cut alike never
// takes the whole copy that the killed save kept beside its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/trustedfs/in_place_write.h"
#include "tests/support/process.h"
#include "tests/support/syscall_watch.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::AtSyscall;
using testing::ProgramPath;
using testing::RunOptions;
using testing::Sandbox;

const std::string kKey = "kvrwk_0123456789abcdef";
constexpr std::string_view kWaiting = "waiting for another kelvrin that is changing ";

std::vector<std::string> SaveArgs(const std::string& config, const std::string& workspace) {
  std::vector<std::string> args;
  if (!config.empty()) args = {"--config", config};
  for (const char* a : {"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key"}) {
    args.emplace_back(a);
  }
  args.insert(args.end(), {"--workspace-id", workspace});
  return args;
}

std::vector<std::string> StatusArgs(const std::string& config) {
  std::vector<std::string> args;
  if (!config.empty()) args = {"--config", config};
  args.insert(args.end(), {"setup", "status"});
  return args;
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A save of `config` started, caught just after its mark as `then` says.
// Skips where the system refuses to trace it.
class CaughtSave {
 public:
  CaughtSave(const Sandbox& sb, const std::string& config, const std::string& workspace, AtSyscall then)
      : p_(sb.Start(ProgramPath("kelvrin"), SaveArgs(config, workspace), RunOptions{.keep_stdin_open = true})),
        watch_(p_.pid(), testing::InPlaceMark(), then) {}
  // "" once the save is caught; else why it cannot be (a skip) or what
  // went wrong.
  std::string Catch() {
    // The save waits for its key on standard input, traced by then.
    if (std::string why = watch_.Attached(); !why.empty()) {
      return why.starts_with("ptrace is refused") ? "skip: " + why : why + "\n" + p_.Wait().Describe();
    }
    p_.Write(kKey + "\n");
    p_.CloseStdin();
    if (!watch_.Done()) return "not caught after its mark:\n" + p_.Wait().Describe();
    return "";
  }
  testing::Process& process() { return p_; }

 private:
  testing::Process p_;
  testing::SyscallWatch watch_;
};

TEST(MarkedFile, AReaderWaitsForAStoppedWriterSaysSoOnceAndEndsAtCtrlC) {
  Sandbox sb;
  const std::string dir = sb.config_home() + "/kelvrin";
  const std::string config = dir + "/config.toml";
  ASSERT_EQ(sb.Run(ProgramPath("kelvrin"), SaveArgs("", "WS-OLD"), {.stdin_text = kKey + "\n"}).exit_code, 0);
  // A second name: the save writes the file in place.
  fs::create_hard_link(config, dir + "/second-name.toml");

  CaughtSave writer(sb, "", "WS-NEW", AtSyscall::kStop);
  const std::string caught = writer.Catch();
  if (caught.starts_with("skip: ")) GTEST_SKIP() << caught;
  ASSERT_EQ(caught, "");
  {
    SCOPED_TRACE("Ctrl-C ends the wait");
    auto reader = sb.Start(ProgramPath("kelvrin"), StatusArgs(""));
    ASSERT_TRUE(reader.WaitForStderr(kWaiting)) << reader.Stderr();
    reader.Signal(SIGINT);
    auto r = reader.Wait();
    EXPECT_EQ(r.signal, SIGINT) << r.Describe();
    EXPECT_EQ(r.err, std::string(kWaiting) + config + " (Ctrl-C to stop)\n");
    EXPECT_EQ(r.out, "");
  }
  {
    SCOPED_TRACE("the writer goes on: a reader waiting gets the new settings");
    auto reader = sb.Start(ProgramPath("kelvrin"), StatusArgs(""));
    ASSERT_TRUE(reader.WaitForStderr(kWaiting)) << reader.Stderr();
    writer.process().Signal(SIGCONT);
    auto w = writer.process().Wait();
    EXPECT_EQ(w.exit_code, 0) << w.Describe();
    auto r = reader.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_NE(r.out.find("WS-NEW"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.err, kWaiting), 1u) << r.err;
    EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.out;
  }
  auto after = sb.Run(ProgramPath("kelvrin"), StatusArgs(""));
  EXPECT_EQ(after.err, "");
  EXPECT_NE(after.out.find("WS-NEW"), std::string::npos) << after.Describe();
}

// Two names of 255 bytes that share their first 242 bytes and a 32-bit
// FNV-1a hash (found once by a birthday search).
TEST(MarkedFile, ASaveNeverTakesTheWholeCopyOfAnotherFileWhoseLongNameIsCutAlike) {
  Sandbox sb;
  const std::string dir = sb.root() + "/long";
  fs::create_directories(dir);
  const std::string a = dir + "/" + std::string(242, 'k') + "prsmcabu263fk";
  const std::string b = dir + "/" + std::string(242, 'k') + "itq4n3eerzfe1";
  // Files with a second name: saves write them in place.
  const std::string second_a = dir + "/a.toml", second_b = dir + "/b.toml";
  for (const auto& [file, second] : {std::pair{a, second_a}, std::pair{b, second_b}}) {
    ASSERT_TRUE(testing::WriteFile(file, "# old\n"));
    fs::create_hard_link(file, second);
  }
  const std::string copy_a = trustedfs::NewContentPath(a).value();
  ASSERT_NE(copy_a, trustedfs::NewContentPath(b).value());

  CaughtSave save_a(sb, a, "WS-A", AtSyscall::kKill);
  const std::string caught = save_a.Catch();
  if (caught.starts_with("skip: ")) GTEST_SKIP() << caught;
  ASSERT_EQ(caught, "");
  EXPECT_EQ(save_a.process().Wait().signal, SIGKILL);
  const std::string whole_a = testing::ReadFile(copy_a);
  ASSERT_NE(whole_a.find("WS-A"), std::string::npos) << whole_a;

  auto saved_b = sb.Run(ProgramPath("kelvrin"), SaveArgs(b, "WS-B"), {.stdin_text = kKey + "\n"});
  ASSERT_EQ(saved_b.exit_code, 0) << saved_b.Describe();
  EXPECT_NE(testing::ReadFile(b).find("WS-B"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(copy_a), whole_a) << "the save of B took A's only whole copy";

  auto loaded_a = sb.Run(ProgramPath("kelvrin"), StatusArgs(a));
  EXPECT_NE(loaded_a.exit_code, 0) << loaded_a.Describe();
  EXPECT_NE(loaded_a.err.find(a + " is incomplete (a write of it was interrupted); its whole new content is in " +
                              copy_a + ": put it back with: cp "),
            std::string::npos)
      << loaded_a.err;
}

}  // namespace
}  // namespace kelvrin
