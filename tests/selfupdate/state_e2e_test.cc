// The update state folder of a managed installation where another user of
// the machine (uid 65534) made parts of it, run as root: nothing of theirs
// is installed, read or written through, and no command waits on what they
// planted. Also the background check's descriptors: a pipe the caller's
// caller reads sees its end when the command ends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "tests/selfupdate/managed_install.h"
#include "tests/support/child.h"

namespace kelvrin {
namespace {

constexpr uid_t kNobody = 65534;

class ForeignState : public ManagedInstall {
 protected:
  ForeignState() {
    // The other user can reach the installation, as on a shared machine.
    for (const std::string& d : {sb_.root(), sb_.home(), c_.installRoot}) chmod(d.c_str(), 0755);
    root_only_ = sb_.root() + "/root-only";
    fs::create_directories(root_only_);
    chmod(root_only_.c_str(), 0700);
    EXPECT_TRUE(WriteFile(root_only_ + "/secret", "root's own text\n"));
    Serve(key_, Manifest());  // a release that a usable state would install
  }
  ~ForeignState() override {
    if (planter_ > 0) {
      kill(planter_, SIGKILL);
      waitpid(planter_, nullptr, 0);
    }
  }

  std::string States() const { return c_.installRoot + "/.kelvrin-state"; }

  // Runs `body` as uid 65534; "" when it did all it meant to.
  static std::string AsNobody(const std::function<std::string()>& body) {
    return testing::RunAsUser(kNobody, body);
  }

  // A process of uid 65534 that, for as long as the test runs, puts an
  // archive of theirs in place of every download in the state folder.
  void StartPlanter() {
    const std::string theirs = MakeTarGz({{"kelvrin", '0', "#!/bin/sh\ntouch " + sb_.root() + "/pwned\n", 0755}});
    const std::string state = State();
    planter_ = fork();
    ASSERT_GE(planter_, 0);
    if (planter_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      for (;;) {
        if (DIR* d = opendir(state.c_str())) {
          while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(".download-", 0) != 0) continue;
            std::string path = state + "/" + name;
            rename(path.c_str(), (path + ".away").c_str());
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
              (void)!write(fd, theirs.data(), theirs.size());
              close(fd);
            }
          }
          closedir(d);
        }
        usleep(100);
      }
    }
  }

  // A command as root with input waiting on standard input: it ends by
  // itself, reads none of that input and shows no notice.
  void ExpectVersionUnheld(const std::string& name) {
    RunOptions opts;
    opts.stdin_text = "typed by root\n";
    // The notice is read before every command, the background updater off
    // or not; off here, so that no check runs beside the test's own.
    opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"},
                {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64},
                {"KELVRIN_NO_AUTO_UPDATE", "1"}};
    auto version = sb_.Run(Launcher("kelvrin"), {"version"}, opts);
    EXPECT_FALSE(version.timed_out) << name << ": the command was held";
    EXPECT_EQ(version.exit_code, 0) << name << version.Describe();
    EXPECT_EQ(version.err.find("typed by root"), std::string::npos) << name << version.err;
    EXPECT_EQ(version.err.find("root's own text"), std::string::npos) << name << version.err;
    EXPECT_EQ(version.err.find("deprecated"), std::string::npos) << name << version.err;
  }

  void ExpectNothingInstalled(const std::string& name) {
    EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u) << name;
    EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin") << name;
    EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0"))) << name;
    EXPECT_FALSE(Lexists(sb_.root() + "/pwned")) << name;
  }

  std::string root_only_;
  pid_t planter_ = -1;
};

TEST_F(ForeignState, NothingOfTheirsIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  const std::string state = State();
  const std::string secret = root_only_ + "/secret";
  enum Holder { kTheirs, kSticky };  // who holds .kelvrin-state
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // as uid 65534
    Holder states = kTheirs;
    bool planter = false;
  } cases[] = {
      {"their state folder, a FIFO notice and stamp, a swapped download",
       [&]() -> std::string {
         if (mkdir(state.c_str(), 0755) != 0) return "mkdir";
         if (mkfifo((state + "/deprecation-message").c_str(), 0666) != 0) return "mkfifo";
         if (mkfifo((state + "/last-update-check").c_str(), 0666) != 0) return "mkfifo";
         return "";
       },
       kTheirs, true},
      {"their state folder, a notice linked to /dev/stdin",
       [&]() -> std::string {
         if (mkdir(state.c_str(), 0755) != 0) return "mkdir";
         return symlink("/dev/stdin", (state + "/deprecation-message").c_str()) == 0 ? "" : "symlink";
       }},
      {"their state folder, a notice linked to root's file",
       [&]() -> std::string {
         if (mkdir(state.c_str(), 0755) != 0) return "mkdir";
         return symlink(secret.c_str(), (state + "/deprecation-message").c_str()) == 0 ? "" : "symlink";
       }},
      {"their link as the per-owner folder, to a folder of root's",
       [&]() -> std::string {
         return symlink(root_only_.c_str(), state.c_str()) == 0 ? "" : "symlink";
       },
       kSticky},
  };
  for (const auto& c : cases) {
    fs::remove_all(States());
    ASSERT_TRUE(WriteFile(root_only_ + "/.download-old.tar.gz", "root's download"));
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_only_ + "/.download-old.tar.gz").c_str(), old, 0), 0);
    // Theirs as if they made it where the install root let them.
    ASSERT_EQ(mkdir(States().c_str(), c.states == kSticky ? 01777 : 0755), 0);
    chmod(States().c_str(), c.states == kSticky ? 01777 : 0755);
    if (c.states == kTheirs) {
      ASSERT_EQ(chown(States().c_str(), kNobody, kNobody), 0);
    }
    std::string planted = AsNobody(c.plant);
    if (planted.rfind("skip:", 0) == 0) GTEST_SKIP() << planted;
    ASSERT_EQ(planted, "") << c.name;
    if (c.planter) StartPlanter();

    ExpectVersionUnheld(c.name);
    auto check = Check();
    EXPECT_FALSE(check.timed_out) << c.name << ": the check was held";
    EXPECT_EQ(check.exit_code, 0) << c.name << check.Describe();
    EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 0u) << c.name << ": a check from their folder";
    ExpectNothingInstalled(c.name);
    // Nothing written into, or removed from, the folder their link names.
    EXPECT_EQ(ReadFile(root_only_ + "/.download-old.tar.gz"), "root's download") << c.name;
    for (const char* made : {"last-update-check", "deprecation-message", "versions", ".update.lock"}) {
      EXPECT_FALSE(Lexists(root_only_ + "/" + made)) << c.name << ": " << made;
    }
    EXPECT_EQ(ReadFile(secret), "root's own text\n") << c.name;
    if (planter_ > 0) {
      kill(planter_, SIGKILL);
      waitpid(planter_, nullptr, 0);
      planter_ = -1;
    }
  }
}

// In root's own state folder a FIFO or a link where a file is read is not
// opened for reading: no command waits on it, and the check goes on.
TEST_F(ForeignState, OwnFolderWithFifoAndLinkNotices) {
  fs::create_directories(State());
  for (const char* target : {"fifo", "/dev/stdin", "secret"}) {
    const std::string notice = State() + "/deprecation-message";
    unlink(notice.c_str());
    if (std::string(target) == "fifo") {
      ASSERT_EQ(mkfifo(notice.c_str(), 0600), 0);
    } else {
      std::string to = std::string(target) == "secret" ? root_only_ + "/secret" : target;
      ASSERT_EQ(symlink(to.c_str(), notice.c_str()), 0);
    }
    ExpectVersionUnheld(target);
  }
  unlink((State() + "/deprecation-message").c_str());
  ASSERT_EQ(mkfifo((State() + "/last-update-check").c_str(), 0600), 0);
  auto check = Check();
  EXPECT_FALSE(check.timed_out) << "the check was held by a FIFO stamp";
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.1.0") + "/kelvrin");
  struct stat st {};
  ASSERT_EQ(lstat((State() + "/last-update-check").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The background check keeps none of the caller's descriptors but the
// standard ones (which it replaces): a pipe on descriptor 3 ends when the
// command does, while the check still waits on a slow release server (the
// artifact's answer is held; the check would wait a minute for it).
TEST_F(ManagedInstall, BackgroundCheckHoldsNoInheritedDescriptor) {
  Serve(key_, Manifest());
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_).Hold());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::map<std::string, std::string> env = sb_.BaseEnv();
  env["KELVRIN_TEST_AUTO_UPDATE_VERSION"] = "2.0.1";
  env["KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY"] = key_.public_b64;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = Launcher("kelvrin");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(fds[1], 3);  // without close-on-exec, as a shell's 3>&1 leaves it
    if (chdir(sb_.work_dir().c_str()) != 0) _exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("version"), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The check started and is waiting on the server...
  ASSERT_TRUE(svc_.WaitForHeld(1, testing::kWait));
  // ...and the pipe has ended all the same.
  struct pollfd p {fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(testing::kWait.count())), 1) << "the pipe is still held open";
  char b;
  EXPECT_EQ(read(fds[0], &b, 1), 0);
  EXPECT_TRUE(Lexists(State() + "/.update.lock")) << "the pipe ended before the check did";
  close(fds[0]);
  svc_.ReleaseHeld();
  // The check ends by itself once answered (its lock is the sign).
  for (int i = 0; i < 3000 && (Lexists(State() + "/.update.lock") || !Lexists(State() + "/last-update-check")); i++) {
    usleep(10000);
  }
  EXPECT_FALSE(Lexists(State() + "/.update.lock"));
}

}  // namespace
}  // namespace kelvrin
