// `kelvrin tail`.
#include "internal/localdata/tail.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/cliutil/verify.h"
#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/output/output.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

// The defaults match the flag defaults set in newTailCmd.
struct tailOptions {
  std::string resource;
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  bool follow = true;
};

// This is the list printed by --json when no resource is given, in this order.
const char* const kTailResources[] = {"apps",          "callbacks-api",    "gdpr",
                                      "management-apps", "offers",         "publisher-offers",
                                      "publisher-users", "reports",        "rewards",
                                      "surveys",       "users"};

constexpr char kTailLong[] =
    "Tail streams live data changes by polling the API at configurable intervals.\n"
    "Events are emitted as NDJSON to stdout for piping to other tools.\n"
    "Gracefully shuts down on SIGTERM/SIGINT.\n"
    "\n"
    "Note: For APIs with WebSocket or SSE support, a future version will use\n"
    "native streaming instead of polling.";

constexpr char kTailExample[] =
    "  kelvrin tail --interval 10s\n"
    "  kelvrin tail offers --interval 5s\n"
    "  kelvrin tail offers | jq '.data'";

// The elements of a compact JSON array, each as its own text.
std::vector<std::string> splitCompactArray(std::string_view array) {
  // Only input starting with '[' is split. depth counts open brackets, so the top-level array is
  // depth 1. Commas at depth 1 end an element, and the bracket that brings depth back to 0 ends
  // the last one. For "[1,[2,3]]": the comma at index 2 gives "1", start=3, and the final ']' at
  // index 8 gives "[2,3]". The i > start check keeps "[]" from yielding an empty element.
  std::vector<std::string> out;
  if (array.size() < 2 || array.front() != '[') return out;
  int depth = 0;
  bool inString = false, escaped = false;
  size_t start = 1;
  for (size_t i = 0; i < array.size(); ++i) {
    char c = array[i];
    // Inside a string, brackets and commas are ignored, and the escape flag skips the character
    // after a backslash, so \" does not end the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}':
        --depth;
        if (depth == 0 && i > start) out.emplace_back(array.substr(start, i - start));
        break;
      case ',':
        if (depth == 1) {
          out.emplace_back(array.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  return out;
}

class SignalTailWaiter : public tailWaiter {
 public:
  // The constructor blocks SIGINT and SIGTERM on this thread, keeps the previous mask for the
  // destructor, and schedules the first tick one interval from now.
  explicit SignalTailWaiter(std::chrono::nanoseconds interval) : interval_(interval) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    next_ = std::chrono::steady_clock::now() + interval_;
  }
  ~SignalTailWaiter() override {
    // A signal that came while nobody waited for it ends nothing: take it
    // before the old mask returns.
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  Event Wait() override {
    for (;;) {
      // A non-positive interval never ticks; a failed sigwaitinfo, such as one interrupted by
      // another signal, simply waits again.
      if (interval_.count() <= 0) {
        if (sigwaitinfo(&set_, nullptr) > 0) return Event::kSignal;
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        while (next_ <= now) next_ += interval_;
        return Event::kTick;
      }
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_ - now);
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      // When the timeout runs out, sigtimedwait fails, and the next pass of the loop sees now >=
      // next_ and returns the tick.
      if (sigtimedwait(&set_, nullptr, &ts) > 0) return Event::kSignal;
    }
  }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_;
  sigset_t set_;
  sigset_t old_;
};

class clientTailGetter : public tailGetter {
 public:
  explicit clientTailGetter(client::Client& c) : c_(c) {}
  Result<std::string> Get(const cliutil::Context& ctx, std::string_view path,
                          const client::Params& params) override {
    // The Response error is returned as it is; otherwise the body text is the result.
    client::Response r = c_.Do(ctx, {.path = std::string(path), .params = params});
    if (r.err) return r.err;
    return r.body();
  }

 private:
  client::Client& c_;
};

Error runTail(command::Command& cmd, cmdcore::rootFlags& flags, const tailOptions& o,
              const std::vector<std::string>& args) {
  // A positional argument takes priority over --resource.
  const std::string resource = !args.empty() ? args[0] : o.resource;
  // Without a resource: the list of resources that can be followed.
  if (resource.empty()) {
    // With --json a missing resource is not an error: the list is printed and the command
    // succeeds.
    if (flags.asJSON) {
      nlohmann::ordered_json j;
      j["note"] = "tail requires a resource name; pass one of the listed names";
      j["resources"] = nlohmann::ordered_json::array();
      for (const char* r : kTailResources) j["resources"].push_back(r);
      return output::printJSONFiltered(cmd.OutOrStdout(), j, flags.outputOptions());
    }
    return Error("resource name required (e.g., 'tail messages')");
  }
  // The name is checked before the waiter or the client is made, so a bad name changes no signal
  // mask.
  auto checked = resourceRequestPath(resource);
  if (!checked.ok()) return checked.error();
  // Signals are taken before anything can start a thread that would
  // otherwise receive them.
  auto waiter = newSignalTailWaiter(o.interval);
  auto made = flags.newClient();
  if (!made.ok()) return made.error();
  client::Client c = std::move(*made);
  c.NoCache = true;
  // KELVRIN_DOGFOOD=1 takes one poll, never a follow.
  bool follow = o.follow && !cliutil::IsDogfoodEnv(flags.env);
  // (runTailLoop builds the path "/" + resource.)
  clientTailGetter getter(c);
  cliutil::Context ctx;
  // Output goes to the process's stdout and stderr, not to the command's writers. The waiter lives
  // until this returns, and its destructor then drains pending signals and restores the mask.
  return runTailLoop(ctx, getter, resource, o.interval, follow, command::Stdout(),
                     command::Stderr(), waiter.get());
}

}  // namespace

Result<std::string> resourceRequestPath(std::string_view resource) {
  auto refuse = [&](const char* why) {
    return Error("invalid resource name " + textfmt::Quote(resource) + ": " + why);
  };
  if (resource.empty()) return refuse("empty");
  size_t start = 0;
  // The loop splits on '/', and start may reach size, so a leading or trailing slash yields an
  // empty segment and is refused. For "a/", the second pass sees start=2 and an empty segment.
  // When no slash remains, start becomes size+1 and the loop ends.
  while (start <= resource.size()) {
    size_t slash = resource.find('/', start);
    if (slash == std::string_view::npos) slash = resource.size();
    std::string_view seg = resource.substr(start, slash - start);
    if (seg.empty()) return refuse("empty path segment");
    if (seg == "." || seg == "..") return refuse("relative path segment");
    for (char ch : seg) {
      // Only ASCII letters, digits and these four marks pass, so '%', '?', '#', white space and
      // backslash are refused.
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '_' || ch == '.' || ch == '~';
      if (!ok) return refuse("only letters, digits, '-', '_', '.', '~' and '/' are allowed");
    }
    start = slash + 1;
  }
  std::string path = "/";
  path += resource;
  return path;
}

std::unique_ptr<tailWaiter> newSignalTailWaiter(std::chrono::nanoseconds interval) {
  return std::make_unique<SignalTailWaiter>(interval);
}

Error fetchAndEmit(const cliutil::Context& ctx, tailGetter& getter, std::string_view path,
                   command::Writer& out,
                   const std::function<std::chrono::system_clock::time_point()>& now) {
  auto body = getter.Get(ctx, path, {});
  if (!body.ok()) return body.error();
  auto compact = jsontext::Compact(*body);
  std::vector<std::string> items;
  // An answer is split only when compaction succeeded and the text is an array. A compaction
  // failure returns before anything is written, and an empty array writes nothing.
  if (compact.ok() && !compact->empty() && compact->front() == '[') {
    items = splitCompactArray(*compact);
  } else {
    if (!compact.ok()) return compact.error();
    items.push_back(*compact);
  }
  for (const auto& item : items) {
    // Each item gets its own timestamp from the given clock, or from the system clock when none is
    // given.
    auto t = now ? now() : std::chrono::system_clock::now();
    // The item is already compact JSON; as a number-text value it is
    // written exactly as it is.
    jsontext::OrderedJson line = jsontext::OrderedJson::object();
    // Wrapping the item as raw JSON keeps its text, so a number such as 1.50 is not reformatted.
    line["data"] = jsontext::OrderedJson(jsontext::MakeRawJSON(item));
    // OrderedJson keeps insertion order, so every line reads data, event, timestamp.
    line["event"] = "data";
    line["timestamp"] = textfmt::FormatRFC3339(t);
    // The first write error stops the remaining items of this answer.
    if (Error err = out.Write(jsontext::Encode(line) + "\n")) return err;
  }
  return Error();
}

Error runTailLoop(const cliutil::Context& ctx, tailGetter& getter, std::string_view resource,
                  std::chrono::nanoseconds interval, bool follow, command::Writer& out,
                  command::Writer& err, tailWaiter* waiter,
                  const std::function<std::chrono::system_clock::time_point()>& now) {
  // The path is built without checks, so callers such as runTail validate the name first.
  std::string path = "/";
  path += resource;
  if (follow) {
    (void)err.Write("Tailing " + std::string(resource) + " every " +
                    textfmt::FormatDuration(interval) + " (Ctrl+C to stop)\n");
  }
  // A failed first poll is only a warning; the run still succeeds, even with follow off.
  if (Error e = fetchAndEmit(ctx, getter, path, out, now)) {
    (void)err.Write("warning: initial fetch failed: " + e.message() + "\n");
  }
  if (!follow || waiter == nullptr) return Error();
  // The loop still runs after this warning, with a waiter that only returns on a signal.
  if (interval.count() <= 0) {
    (void)err.Write("warning: --interval is not positive; not polling again (Ctrl+C to stop)\n");
  }
  for (;;) {
    // Only a signal ends the loop, and a failed poll is only a warning.
    if (waiter->Wait() == tailWaiter::Event::kSignal) {
      (void)err.Write("\nShutting down gracefully...\n");
      return Error();
    }
    if (Error e = fetchAndEmit(ctx, getter, path, out, now)) {
      (void)err.Write("warning: poll failed: " + e.message() + "\n");
    }
  }
}

std::unique_ptr<command::Command> newTailCmd(cmdcore::rootFlags& flags) {
  // The options are shared between the flag bindings and the run closure, so they outlive this
  // function. flags is captured by reference and must outlive the command.
  auto o = std::make_shared<tailOptions>();
  auto cmd = std::make_unique<command::Command>("tail [resource]");
  cmd->short_help = "Stream live changes by polling the API at regular intervals";
  cmd->long_help = kTailLong;
  cmd->example = kTailExample;
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().StringVar(&o->resource, "resource", "", "Resource type to tail");
  cmd->Flags().DurationVar(&o->interval, "interval", std::chrono::seconds(10), "Poll interval");
  cmd->Flags().BoolVar(&o->follow, "follow", true,
                       "Keep running (set --follow=false for single poll)");
  cmd->run = [&flags, o](command::Command& c, const std::vector<std::string>& args) {
    return runTail(c, flags, *o, args);
  };
  return cmd;
}

}  // namespace kelvrin::localdata
