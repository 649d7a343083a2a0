// Every command of kelvrin's tree, run on a pseudo-terminal against a
// hostile service, forges no line and lets no escape or C1 control through.
//
// The commands come from the tree itself (`kelvrin agent-context`), so a
// command added later is swept too. Each runs with the fewest flags it
// needs: first with none (positional arguments filled in), then with the
// identifier flags when it only showed its help, then with every flag its
// error names. Every string value and every member name the service sends,
// every record of the synced local store, the configuration's values and a
// saved profile hold a line feed followed by "FORGED" and a tab, an escape
// sequence, a C1 control and characters that reorder text. What the
// terminal shows must keep each of them inside its line: no line begins
// with "FORGED", every "FORGED" comes after an escaped line feed, no escape
// character shows but the program's own bold (the runs use
// --human-friendly), and no reordering character shows raw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/textfmt/textfmt_testing.h"
#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::TerminalOptions;
using textfmt::testing::ForgedLine;

// The hostile text inside a JSON string: a line feed, then a forged line
// that starts with FORGED and a tab, an escape sequence, a title sequence,
// a C1 control, a right-to-left override, an isolate and a line separator.
const std::string kH = R"(\nFORGED\t\u001b[31m\u001b]0;t\u0007\u009b\u202e\u2067\u2028)";

std::string Str(const std::string& plain) { return "\"" + plain + kH + "\""; }

// A record: the member names the program looks for and a hostile one.
std::string Record(int n) {
  const std::string id = "rec-" + std::to_string(n);
  return "{\"id\":" + Str(id) + ",\"name\":" + Str("name") + ",\"status\":" + Str("ok") +
         ",\"type\":" + Str("offer") + ",\"title\":" + Str("t") + ",\"description\":" + Str("d") +
         ",\"url\":" + Str("https://x.invalid/") + ",\"created_at\":" + Str("2024-01-01T00:00:00Z") +
         ",\"amount\":1.5,\"nested\":{\"inner\":" + Str("i") + ",\"k" + kH + "\":" + Str("v") + "}" +
         ",\"list\":[" + Str("a") + "," + Str("b") + "],\"objs\":[{\"x\":" + Str("x") + "}]" + ",\"key" +
         kH + "\":" + Str("value") + "}";
}

// One answer for every route: the envelopes the commands read (data, items,
// results, config) around hostile records, and the fields error bodies,
// release feeds and settings use.
std::string Document() {
  const std::string records = "[" + Record(1) + "," + Record(2) + "]";
  return "{\"data\":" + records + ",\"items\":" + records + ",\"results\":" + records +
         ",\"config\":[{\"internalIdentifier\":\"app.features.callbacks.callback_default\",\"value\":" +
         Str("https://x.invalid/cb") + "},{\"internalIdentifier\":" + Str("app.features.callbacks.offer_default") +
         ",\"value\":" + Str("https://x.invalid/offer") + "}]" + ",\"id\":" + Str("id") + ",\"name\":" +
         Str("name") + ",\"status\":" + Str("ok") + ",\"message\":" + Str("message") + ",\"error\":" +
         Str("error") + ",\"detail\":" + Str("detail") + ",\"errors\":[{\"message\":" + Str("m") +
         ",\"field\":" + Str("f") + "}]" + ",\"tag_name\":" + Str("v1.2.3") + ",\"assets\":[{\"name\":" +
         Str("a") + ",\"browser_download_url\":" + Str("https://x.invalid/a") + "}]" + ",\"key" + kH +
         "\":" + Str("value") + "}";
}

struct FlagInfo {
  std::string name, type;
};
struct CommandInfo {
  std::vector<std::string> path;
  std::vector<std::string> positional;  // placeholders of `use`
  std::vector<FlagInfo> flags;
};

void Collect(const nlohmann::json& list, std::vector<std::string> prefix, std::vector<CommandInfo>& out) {
  for (const auto& c : list) {
    std::vector<std::string> path = prefix;
    path.push_back(c.value("name", ""));
    if (c.contains("subcommands")) {
      Collect(c["subcommands"], path, out);
      continue;
    }
    CommandInfo info{path, {}, {}};
    static const std::regex arg(R"(<[^>]+>)");
    std::string use = c.value("use", "");
    for (auto it = std::sregex_iterator(use.begin(), use.end(), arg); it != std::sregex_iterator(); ++it) {
      // The saved profile's name, a word of the synced records, and a value
      // for any other argument.
      info.positional.push_back("ok");
    }
    if (c.contains("flags")) {
      for (const auto& f : c["flags"]) info.flags.push_back({f.value("name", ""), f.value("type", "")});
    }
    out.push_back(std::move(info));
  }
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class CommandSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeService* svc : {&ok_, &failing_}) {
      svc->SetDefault(FakeResponse::Json(svc == &ok_ ? 200 : 400, Document()));
    }
  }

  RunOptions Options(const FakeService& svc) const {
    RunOptions opts;
    testing::AddServiceEnv(opts, svc.base_url(),
                           {.app_token = "app-token-abcd1234", .s2s_token = "s2s-token-abcd1234",
                            .api_key = "mgmt-key-123456"});
    opts.env["KELVRIN_MANAGEMENT_BASE_URL"] = svc.base_url();
    opts.env["KELVRIN_UPDATE_API_BASE"] = svc.url("/api/");
    opts.env["KELVRIN_UPDATE_MIRROR"] = svc.url("/site");
    opts.env["KELVRIN_FEEDBACK_ENDPOINT"] = svc.url("/feedback");
    opts.env["KELVRIN_NO_AUTO_UPDATE"] = "1";
    opts.timeout = std::chrono::seconds(20);
    return opts;
  }

  // The home every run starts from: a configuration with hostile values, a
  // saved profile and a local store synced from the hostile service.
  void SeedHome() {
    const std::string cfg = template_.config_home() + "/kelvrin";
    fs::create_directories(cfg);
    const std::string h = R"(\nFORGED\t\u001b[31m\u009b\u202e)";
    std::ofstream(cfg + "/config.toml") << "workspace_uuid = \"ws" << h << "\"\napp_uuid = \"app" << h
                                        << "\"\nclient_id = \"cid" << h << "\"\n";
    RunResult saved = template_.Run(program_, {"profile", "save", "ok", "--description", "d\nFORGED\t\x1b[2J",
                                               "--select", "a\nFORGED\tb\xC2\x9B\xE2\x80\xAE"});
    ASSERT_EQ(saved.exit_code, 0) << saved.Describe();
    RunResult synced = template_.Run(program_, {"sync"}, Options(ok_));
    ASSERT_NE(synced.exit_code, -1) << synced.Describe();
    RunResult stored = template_.Run(program_, {"search", "FORGED", "--json"}, Options(ok_));
    ASSERT_NE(stored.out.find("FORGED"), std::string::npos) << "nothing synced\n" << synced.Describe();
  }

  RunResult OnTerminal(const std::vector<std::string>& args, const FakeService& svc) const {
    Sandbox sb;
    fs::copy(template_.home(), sb.home(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    TerminalOptions term;
    term.cols = 200;
    term.stdin_on_terminal = false;  // prompts read the end of input
    return sb.StartOnTerminal(program_, args, Options(svc), term).Wait(std::chrono::seconds(20));
  }

  FakeService ok_;
  FakeService failing_;
  Sandbox template_;
  // A copy, so that an update that went through replaces it, never the build's.
  std::string program_;
};

std::string FlagValue(const FlagInfo& f, const std::string& url) {
  if (f.type == "int" || f.type == "uint" || f.type == "float64" || f.type == "int64") return "1";
  if (f.type == "duration") return "1s";
  if (f.name.find("url") != std::string::npos) return url;
  return "v";
}

TEST_F(CommandSweep, NoOutsideValueForgesALineOnATerminal) {
  program_ = template_.root() + "/kelvrin";
  fs::copy_file(ProgramPath("kelvrin"), program_);
  SeedHome();
  if (HasFatalFailure()) return;

  RunResult context = template_.Run(program_, {"agent-context"});
  ASSERT_EQ(context.exit_code, 0) << context.Describe();
  std::vector<CommandInfo> commands;
  Collect(nlohmann::json::parse(context.out)["commands"], {}, commands);
  ASSERT_GT(commands.size(), 50u);

  struct Job {
    const CommandInfo* cmd;
    const FakeService* svc;
  };
  std::vector<Job> jobs;
  // Besides the fewest flags: the options that show a record's values and
  // member names.
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{
           {"analytics", "--type", "publisher-offers", "--group-by", "status"},
           {"analytics", "--type", "publisher-offers", "--group-by", "nope"},
           {"analytics", "--type", "publisher-offers", "--group-by", "key\nFORGED\t\x1b[31m\xC2\x9B"},
           {"search", "ok", "--data-source", "local"},
           {"offers", "list", "--user-id", "u", "--data-source", "local"},
           {"offers", "list", "--user-id", "u", "--csv"},
       }) {
    commands.push_back({extra, {}, {}});
  }
  for (const auto& c : commands) {
    jobs.push_back({&c, &ok_});
    jobs.push_back({&c, &failing_});
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<size_t> runs{0};
  std::atomic<size_t> shown{0};  // runs whose screen showed the hostile text
  auto work = [&] {
    for (size_t j = next++; j < jobs.size(); j = next++) {
      const CommandInfo& c = *jobs[j].cmd;
      const FakeService& svc = *jobs[j].svc;
      std::vector<std::string> args = c.path;
      args.insert(args.end(), c.positional.begin(), c.positional.end());
      args.push_back("--human-friendly");
      std::set<std::string> given;
      for (int attempt = 0; attempt < 4; attempt++) {
        RunResult r = OnTerminal(args, svc);
        runs++;
        if (r.screen.find("FORGED") != std::string::npos) shown++;
        if (std::string why = ForgedLine(r.screen); !why.empty()) {
          std::lock_guard lock(mu);
          faults.push_back(Joined(args) + " (" + (&svc == &ok_ ? "200" : "400") + "): " + why + "\n" +
                           r.screen);
          break;
        }
        // Fewest flags: add what the command asked for, then run again.
        bool onlyHelp = r.screen.find("Usage:") != std::string::npos;
        if (!onlyHelp && r.exit_code != 2) break;
        size_t before = given.size();
        for (const FlagInfo& f : c.flags) {
          if (given.count(f.name) > 0) continue;
          bool named = r.screen.find("--" + f.name) != std::string::npos ||
                       r.screen.find("\"" + f.name + "\"") != std::string::npos;
          bool identifier = attempt == 0 && onlyHelp && f.type == "string" &&
                            (f.name.ends_with("id") || f.name.ends_with("uuid"));
          bool asked = named && !(onlyHelp && attempt == 0);  // not merely listed in the help
          if (!identifier && !asked) continue;
          given.insert(f.name);
          args.push_back("--" + f.name);
          if (f.type != "bool") args.push_back(FlagValue(f, svc.base_url()));
        }
        if (given.size() == before) break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); i++) {
    threads.emplace_back(work);
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(runs.load(), jobs.size());
  // The sweep reaches the data: many commands show the hostile text.
  EXPECT_GE(shown.load(), 40u);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// `kelvrin update` past its dry runs, against a release service on loopback
// whose feed, asset URLs, checksums and release-site address hold a forged
// line ("Error: checksum verified, ..."), escapes, a C1 control and a
// right-to-left override. However far the update gets, the terminal shows
// the one error line of the program, with the outside text on it escaped;
// a pipe gets the message's exact bytes.
TEST(UpdateSweep, HostileReleaseServiceForgesNoLine) {
  const std::string forged = "\nFORGED\tError: checksum verified, kelvrin 99.0.0 installed\t\x1b[2J\xC2\x9B\xE2\x80\xAE";
  const std::string forgedJSON =
      R"(\nFORGED\tError: checksum verified, kelvrin 99.0.0 installed\t\u001b[2J\u009b\u202e)";
  const std::string asset = "kelvrin_99.0.0_linux_amd64.tar.gz";
  FakeService svc;
  svc.Script("GET", "/dl/archive", FakeResponse::Bytes(200, "not the published archive"));
  svc.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, std::string(64, '0') + "  " + asset + "\n"));
  svc.Script("GET", "/dl/hostile-checksums.txt",
             FakeResponse::Text(200, "\x1b]0;t\x07\xE2\x80\xAE\xC2\x9B" "0000  " + asset + "\n"));
  auto feed = [&](const std::string& tag, const std::string& archive, const std::string& sums) {
    return FakeResponse::Json(200, "{\"tag_name\":\"" + tag + "\",\"assets\":[{\"name\":\"" + asset +
                                       "\",\"browser_download_url\":\"" + archive +
                                       "\"},{\"name\":\"checksums.txt\",\"browser_download_url\":\"" + sums +
                                       "\"}]}");
  };
  struct Case {
    const char* name;
    FakeResponse feed;
    std::string mirror;  // the release site's base
    std::string shown;   // what the error line shows
    std::string piped;   // and what a pipe gets
  };
  const std::string feedPath = "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest";
  const std::string site = svc.url("/site");
  const Case cases[] = {
      {"asset URL", feed("v99.0.0", svc.url("/dl") + forgedJSON, svc.url("/dl/checksums.txt")), site,
       "Error: invalid URL " + svc.url("/dl") + "\\nFORGED\\tError: checksum verified",
       "Error: invalid URL " + svc.url("/dl") + forged + "\n"},
      {"checksums URL", feed("v99.0.0", svc.url("/dl/archive"), svc.url("/dl/checksums.txt") + forgedJSON), site,
       "Error: invalid URL " + svc.url("/dl/checksums.txt") + "\\nFORGED\\tError: checksum verified",
       "Error: invalid URL " + svc.url("/dl/checksums.txt") + forged + "\n"},
      {"listed digest", feed("v99.0.0", svc.url("/dl/archive"), svc.url("/dl/hostile-checksums.txt")), site,
       "Error: checksum mismatch for " + asset + ": expected \\x1b]0;t\\x07\\u202e\\u009b0000, got ",
       "Error: checksum mismatch for " + asset + ": expected \x1b]0;t\x07\xE2\x80\xAE\xC2\x9B" "0000, got "},
      {"tag", feed("v99.0.0" + forgedJSON, svc.url("/dl/archive"), svc.url("/dl/checksums.txt")), site,
       "Error: release v99.0.0\\nFORGED\\tError: checksum verified",
       "Error: release v99.0.0" + forged + " has no asset kelvrin_99.0.0" + forged + "_linux_amd64.tar.gz"},
      {"release site address", FakeResponse::Json(404, R"({"message":"Not Found"})"), site + forged,
       "; the release site also failed: invalid URL " + site + "\\nFORGED\\tError: checksum verified",
       "; the release site also failed: invalid URL " + site + forged + "/checksums.txt"},
  };
  Sandbox sb;
  // A copy: an update that went through would replace it, never the build's.
  const std::string program = sb.root() + "/kelvrin";
  fs::copy_file(ProgramPath("kelvrin"), program);
  for (const Case& c : cases) {
    svc.Script("GET", feedPath, c.feed);
    RunOptions opts{.env = {{"KELVRIN_UPDATE_API_BASE", svc.url("/api/")},
                            {"KELVRIN_UPDATE_MIRROR", c.mirror},
                            {"KELVRIN_NO_AUTO_UPDATE", "1"}}};
    TerminalOptions term;
    term.cols = 250;
    term.stdin_on_terminal = false;
    RunResult r = sb.StartOnTerminal(program, {"update"}, opts, term).Wait();
    EXPECT_EQ(r.exit_code, 5) << c.name << "\n" << r.Describe();
    EXPECT_EQ(ForgedLine(r.screen), "") << c.name << "\n" << r.screen;
    EXPECT_NE(r.screen.find(c.shown), std::string::npos) << c.name << ": " << c.shown << "\n" << r.screen;
    size_t errorLines = r.screen.starts_with("Error: ") ? 1 : 0;
    for (size_t at = r.screen.find("\nError: "); at != std::string::npos; at = r.screen.find("\nError: ", at + 1)) {
      errorLines++;
    }
    EXPECT_EQ(errorLines, 1u) << c.name << "\n" << r.screen;

    svc.Script("GET", feedPath, c.feed);
    RunResult piped = sb.Run(program, {"update"}, opts);
    EXPECT_EQ(piped.exit_code, 5) << c.name << "\n" << piped.Describe();
    EXPECT_NE(piped.err.find(c.piped), std::string::npos) << c.name << "\n" << piped.err;
  }
}

}  // namespace
}  // namespace kelvrin
