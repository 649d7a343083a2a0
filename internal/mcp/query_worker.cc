// The worker's side of query_workers.h: its limits, and its loop of
// requests and replies.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/kept_threads.h"
#include "internal/base/sanitized.h"
#include "internal/base/thread.h"
#include "internal/mcp/hand_back.h"
#include "internal/mcp/localdata.h"
#include "internal/mcp/query_workers.h"
#include "internal/sqldb/db_place.h"
#include "internal/store/kept.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::mcp {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The descriptors the server hands down.
constexpr int kSocketFd = 3;
constexpr int kFolderFd = 4;
// The bound of a request: a query text as long as the server's bound on a
// decoded message.
constexpr std::size_t kMaxWorkerRequest = 72 * kMiB;
// What the program itself takes of its address space before any query:
// its code and libraries, the engine, the allocator's reservations and the
// main thread (measured at some 40 MiB), with room to spare.
constexpr std::size_t kWorkerProgramBytes = 128 * kMiB;

[[noreturn]] void Quit(int status) { _exit(status); }

bool ParseNumber(const char* text, unsigned long long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtoull(text, &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool SetLimit(int resource, rlim_t soft) {
  rlimit now{};
  if (getrlimit(resource, &now) != 0) return false;
  rlimit want{soft, soft};
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < soft) want = {now.rlim_max, now.rlim_max};
  return setrlimit(resource, &want) == 0;
}

// The processor time used so far, in whole seconds rounded up.
rlim_t CpuSecondsUsed() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 2);
}

// SIGXCPU once the call's time left and the backstop past it are used up.
// The limit is set again only when it may be too near for this call or
// too far past it: a query runs on one thread, so the processor time the
// worker used since the limit was set is at most twice the time passed,
// and most calls cost no system call here.
void BoundCpu(std::chrono::milliseconds left) {
  using std::chrono::seconds;
  // How far past the call's own time the limit may lie, besides the
  // backstop: set this far, it holds for a while of calls.
  constexpr seconds kSlack{5};
  // The hard limit the worker started with, read once.
  static const rlim_t hard = [] {
    rlimit cpu{};
    return getrlimit(RLIMIT_CPU, &cpu) == 0 ? cpu.rlim_max : RLIM_INFINITY;
  }();
  // The time left below the limit when it was set, and when.
  static std::optional<seconds> room;
  static std::chrono::steady_clock::time_point set_at;
  const auto now = std::chrono::steady_clock::now();
  const seconds want = std::chrono::ceil<seconds>(left) + kWorkerLimits.cpu_past_deadline;
  if (room) {
    const seconds least = *room - 2 * std::chrono::ceil<seconds>(now - set_at);
    if (least >= want && *room <= want + 2 * kSlack) return;
  }
  rlimit cpu{CpuSecondsUsed() + static_cast<rlim_t>((want + kSlack).count()), hard};
  const bool held_down = hard != RLIM_INFINITY && cpu.rlim_cur > hard;
  if (held_down) cpu.rlim_cur = hard;
  if (setrlimit(RLIMIT_CPU, &cpu) != 0 || held_down) {
    room.reset();  // looked at again at the next call
    return;
  }
  room = want + kSlack;
  set_at = now;
}

bool SetLimits() {
  if (!base::kSanitized && !SetLimit(RLIMIT_AS, kWorkerLimits.address_space)) return false;
  return SetLimit(RLIMIT_STACK, kWorkerLimits.main_stack) && SetLimit(RLIMIT_FSIZE, kWorkerLimits.file_bytes) &&
         SetLimit(RLIMIT_NOFILE, kWorkerLimits.files) && SetLimit(RLIMIT_CORE, 0);
}

bool ReadFrame(FrameReader& reader, std::string* payload) {
  char buf[65536];
  for (;;) {
    switch (reader.Next(payload)) {
      case FrameReader::State::kDone:
        return true;
      case FrameReader::State::kTooLong:
        return false;
      case FrameReader::State::kMore:
        break;
    }
    ssize_t n = ::read(kSocketFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    reader.Add(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// A small reply goes in one write (one wake of the server); a large one's
// text is written as it is after its frame's head, not copied to be sent.
bool SendReply(const tool::ToolResult& result) {
  constexpr std::size_t kCopiedReply = 64 * 1024;
  std::string head = ReplyHead(result);
  if (result.text.size() <= kCopiedReply) {
    head.append(result.text);
    return base::WriteAll(kSocketFd, head) == 0;
  }
  return base::WriteAll(kSocketFd, head) == 0 && base::WriteAll(kSocketFd, result.text) == 0;
}

// Requests, one at a time, until the server's end of the socket closes.
[[noreturn]] void Serve(const std::shared_ptr<sqldb::DatabasePlace>& place, const std::string& path) {
  std::unique_ptr<store::ReadOnlyShelf> shelf = CallShelf(1);
  FrameReader reader(kMaxWorkerRequest);
  std::string payload;
  // What a large query freed (its sorter's and its values' memory) goes
  // back to the kernel once no request came for a moment: a worker kept
  // idle after a burst holds no more than one that never ran one.
  HandBackWhenQuiet hand_back;
  // Its handle opened (the engine loaded) and a first query run (the
  // threads that keep a query's time started) before it says it is ready,
  // so that no call's time goes to them; a failure is the first call's to
  // tell.
  try {
    WorkerRequest first;
    first.left = std::chrono::seconds(10);
    first.query = "SELECT 1";
    auto loan = shelf->TakeAt(place, path, &cliutil::Context::Background(), first.left);
    if (loan.ok()) (void)AnswerQuery(first, **loan);
  } catch (const std::bad_alloc&) {
    Quit(kWorkerOutOfMemory);
  }
  // Ready: an empty frame, before any request is read.
  if (base::WriteAll(kSocketFd, Frame("")) != 0) Quit(0);
  for (;;) {
    hand_back.Idle();
    if (!ReadFrame(reader, &payload)) Quit(0);
    hand_back.Busy();
    auto request = DecodeRequest(payload);
    if (!request.ok()) Quit(2);
    payload = std::string();
    BoundCpu(request->left);
    try {
      auto loan = shelf->TakeAt(place, path, &cliutil::Context::Background(), request->left);
      tool::ToolResult result = loan.ok() ? AnswerQuery(*request, **loan)
                                          : tool::ToolResult::Failure("opening database: " + loan.error().message());
      if (!SendReply(result)) Quit(0);
    } catch (const std::bad_alloc&) {
      Quit(kWorkerOutOfMemory);
    }
  }
}

}  // namespace

const WorkerLimits kWorkerLimits = {
    .query_stack = base::kQueryThreadStack,
    .address_space = kWorkerProgramBytes + base::kQueryThreadStack + static_cast<std::size_t>(kMaxQueryMemory) +
                     8 * kMaxReplyBytes + 2 * kMaxWorkerRequest,
    .main_stack = 8 * kMiB,
    .file_bytes = 1 * kMiB,
    .files = 32,
    .cpu_past_deadline = std::chrono::seconds(5),
};

void RunQueryWorker(int argc, char** argv) {
  // Its death signal comes when the server's thread that started it ends,
  // which lives as long as the server; a server gone before the signal was
  // set is seen as a new parent.
  unsigned long long parent = 0;
  if (argc != 10 || !ParseNumber(argv[2], &parent)) Quit(2);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || static_cast<unsigned long long>(::getppid()) != parent) Quit(1);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Quit(1);
  // A worker's wake (a request come) does not take the processor from the
  // server's thread that sent it, which goes on to wait for the reply: one
  // switch between the two processes, not three. Its threads inherit it.
  const sched_param batch{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
  if (!SetLimits()) Quit(1);
  struct stat st {};
  if (::fstat(kSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) Quit(2);

  unsigned long long known = 0, dev = 0, ino = 0, sec = 0, nsec = 0;
  if (!ParseNumber(argv[5], &known) || !ParseNumber(argv[6], &dev) || !ParseNumber(argv[7], &ino) ||
      !ParseNumber(argv[8], &sec) || !ParseNumber(argv[9], &nsec)) {
    Quit(2);
  }
  auto folder = trustedfs::Folder::Inherited(kFolderFd, argv[3]);
  if (!folder.ok()) Quit(2);
  const std::string path = folder->Shown(argv[4]);
  sqldb::DatabasePlace::Identity id;
  id.known = known != 0;
  id.dev = static_cast<dev_t>(dev);
  id.ino = static_cast<ino_t>(ino);
  id.ctime.tv_sec = static_cast<time_t>(sec);
  id.ctime.tv_nsec = static_cast<long>(nsec);
  auto place = sqldb::DatabasePlace::Inherit(std::move(*folder), argv[4], id);
  if (!place.ok()) Quit(2);
  std::shared_ptr<sqldb::DatabasePlace> held = std::move(*place);
  if (base::StartThreadWithStack(kWorkerLimits.query_stack, [held, path] { Serve(held, path); })) Quit(1);
  // The end of the server's side of the socket ends the worker, whatever
  // its query is doing.
  for (;;) {
    pollfd p{kSocketFd, 0, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) Quit(0);
  }
}

}  // namespace kelvrin::mcp
