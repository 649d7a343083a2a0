/*
 * Runs the onboarding helper's subcommands: it parses the subcommand and its flags, loads the
 * plan, and hands it to validate, verify or provision, each of which writes a JSON result to
 * `out`. Provision is the only path that talks to a person. It first checks that this program
 * matches the plan's pinned release and that input is a terminal. It then lets Provision call back
 * for the management key and for typed approvals, both read at the terminal under PromptInterrupts
 * so that a signal becomes a refusal. The key is wiped on every path once the client is built or
 * the read fails.
 */
#include "internal/onboarding/command.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/flagset/flagset.h"
#include "internal/jsontext/json.h"
#include "internal/onboarding/management.h"
#include "internal/onboarding/provision.h"
#include "internal/onboarding/state.h"
#include "internal/onboarding/terminal.h"
#include "internal/onboarding/verify.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::onboarding {
namespace {

// The document paths a subcommand takes.
struct Options {
  std::string plan;
  std::string state;
  std::string evidence;
  // Only provision registers --adopt-app-id. Provision and verify register --state, and only
  // verify registers --evidence.
  std::string adopt_app_id;
};

// Returned in place of any other error whenever a signal arrived at a prompt.
constexpr std::string_view kInterrupted = "interrupted at a prompt; nothing was approved";

constexpr std::string_view kInvalidArguments =
    "invalid arguments; provide the required document paths, never credential flags";

// "Usage: kelvrin-onboard <the subcommand's line of the usage text>" and
// its options.
Error WriteSubcommandUsage(const std::string& sub, const flagset::FlagSet& set, std::ostream& out) {
  std::string_view usage = kUsage;
  // Each subcommand line in kUsage starts with a line break and two spaces, and skipping those 3
  // characters keeps the line from the name to its end. For "validate" the synopsis is "validate
  // --plan kelvrin.setup.json". If the name is not found, the synopsis is just the name. The space
  // after the name stops one name from matching a longer name that starts with it.
  const std::string line_start = "\n  " + sub + " ";
  std::string_view synopsis = sub;
  if (size_t at = usage.find(line_start); at != std::string_view::npos) {
    synopsis = usage.substr(at + 3);
    synopsis = synopsis.substr(0, synopsis.find('\n'));
  }
  out << "Usage: kelvrin-onboard " << synopsis << "\n" << set.Defaults();
  out.flush();
  return out ? Error() : Error("write error");
}

UnixTime Now(const CommandEnv& env) {
  // An injected clock takes precedence over the system time.
  if (env.now) return UnixTime(env.now());
  return UnixNow();
}

bool AcceptableKey(const std::string& key) {
  // Accepts keys of 8 to 512 characters with no space, tab or line break. Anything else is refused
  // before a client is built.
  if (key.size() < 8 || key.size() > 512) return false;
  return key.find_first_of("\r\n\t ") == std::string::npos;
}

Error FileDigest(const std::string& path, std::string& hex) {
  // Streams the file through SHA-256 without holding it in memory. Any failure, from opening to
  // finishing, gives the same error and leaves `hex` untouched.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("cannot verify helper executable");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  if (ok) {
    ok = base::ReadEach(fd, [&](std::string_view piece) {
           // The callback records a failed update in `ok` and returns false to stop reading. The
           // whole expression then needs both a zero result from ReadEach and `ok` still true.
           ok = EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
           return ok;
         }) == 0 && ok;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, sum, &len) == 1;
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) return Error("cannot verify helper executable");
  hex = strings::HexEncode(sum, len);
  return Error();
}

Error RunValidate(const Plan& plan, std::ostream& out) {
  Value v = Value::object();
  // Reports the plan's digest and whether its release is pinned, without touching the service or
  // any state file.
  v["next_actions"] = TextList(StandardNextActions(plan));
  v["plan_sha256"] = plan.Digest();
  v["release_pinned"] = plan.release.Pinned();
  v["schema_version"] = "1";
  v["status"] = "VALID_PLAN";
  return writeJSON(out, v);
}

Error RunVerify(const Plan& plan, const Options& flags, std::ostream& out, const CommandEnv& env) {
  // The plan is already loaded, so a plan error is reported before a missing --evidence.
  std::string evidence_path = flags.evidence;
  if (evidence_path.empty()) return Error("--evidence is required");
  Evidence evidence;
  if (Error e = ReadDocument(evidence_path, evidence)) return e;
  State state;
  bool has_state = false;
  if (std::string state_path = flags.state; !state_path.empty()) {
    // Read as provisioning reads it: a state another user can have planted
    // would vouch for an app nobody here created.
    StateRead how = StateRead::kFailed;
    // A missing file and a file that is not regular get their own document messages. Other
    // failures, such as a file refused by ReadStateFile's checks, pass their own error through.
    Result<std::string> bytes = ReadStateFile(state_path, true, how);
    if (how == StateRead::kMissing) return Error(std::string(msg::kCannotOpen));
    if (how == StateRead::kNotRegular) return Error(std::string(msg::kCannotRead));
    if (!bytes.ok()) return bytes.error();
    if (Error e = Decode(*bytes, state)) return e;
    has_state = true;
  }
  Verification report;
  // Without --state, verify gets no state to check.
  if (Error e = verify(plan, evidence, has_state ? &state : nullptr, Now(env), report)) {
    return e;
  }
  // The report is written first, so an incomplete verification still prints it before failing.
  if (Error e = writeJSON(out, ToValue(report))) return e;
  if (report.phase == "INCOMPLETE") return Error("required implementation evidence is incomplete");
  return Error();
}

// The approver of the command line: shows the exact operation and accepts
// only the exact phrase typed at the terminal.
Approver TypedApprover(int in, std::ostream& err) {
  return [in, &err](const Approval& approval) {
    // The phrase ties the approval to this plan. For example, a digest starting "0123456789ab"
    // with operation "X" must be typed as "approve 0123456789ab X".
    std::string phrase =
        "approve " + approval.plan_sha256.substr(0, 12) + " " + approval.operation;
    Result<std::string> line = Error("not read");
    {
      // Ctrl-C, a kill or a closed terminal at the prompt is a refusal that
      // the command then reports as the interruption it was.
      PromptInterrupts interrupts;
      err << "Review the exact operation:\n";
      // If the operation cannot be written to the prompt, the approval is refused rather than
      // asked for unseen.
      if (writeJSON(err, ToValue(approval))) return false;
      err << "Type " << textfmt::Quote(phrase) << " to authorize this operation: ";
      err.flush();
      if (!err) return false;
      line = readTerminalLine(in);
    }
    // Checked after the PromptInterrupts scope closes, so a signal during the read refuses the
    // approval even if the typed line matched.
    return PromptInterrupt() == 0 && line.ok() && *line == phrase;
  };
}

Error RunProvision(const Plan& plan, const Options& flags, int in, std::ostream& out,
                   std::ostream& err, const CommandEnv& env) {
  Receipt receipt;
  // Dashboard and production plans only get a receipt from Provision, with no state, key source or
  // approver. They therefore need no terminal, pinned release or --state.
  if (plan.provisioning == "dashboard" || plan.environment == "production") {
    if (Error e = Provision("", nullptr, nullptr, "", plan, receipt)) return e;
    return writeJSON(out, ToValue(receipt));
  }
  std::string state_path = flags.state;
  if (state_path.empty()) return Error("--state is required");
  // These checks all run before any prompt, in this order: --state, then the release pin and
  // executable digest, then the terminal.
  if (Error e = matchInstalledRelease(plan.release, env.executable)) return e;
  if (!terminalInput(in)) {
    return Error(
        "provision must run in a human-controlled terminal; use dashboard provisioning for remote "
        "agents");
  }
  err << "Target workspace: " << plan.workspace_id << "; environment: " << plan.environment
      << "; setup: " << plan.setup_id << "\n";
  err.flush();
  // The key is asked for only once the state is locked, read and checked,
  // and the run needs the service: a locked or refused state ends the run
  // before a person types a secret for nothing.
  std::unique_ptr<Management> client;
  // Provision calls this only when it needs the service. The client it builds is owned here, and
  // Provision gets a raw pointer that stays valid until the reset below.
  ManagementSource connect = [&]() -> Result<Management*> {
    err << "Run this reviewed helper outside the coding agent's environment. The key is used in "
           "this process only. A separate terminal alone does not isolate it from an "
           "unrestricted same-user agent.\n";
    Result<std::string> read = Error("not read");
    {
      PromptInterrupts interrupts;
      err << "Management API key (hidden): ";
      err.flush();
      read = readPrivateLine(in);
    }
    err << "\n";
    err.flush();
    std::string key;
    if (read.ok()) key = std::move(*read);
    // An interrupt takes precedence over any read result, and the key is wiped before each return.
    if (PromptInterrupt() != 0) {
      Wipe(key);
      return Error(std::string(kInterrupted));
    }
    if (!read.ok() || !AcceptableKey(key)) {
      Wipe(key);
      return Error("private credential input failed");
    }
    // Without a client factory, the key just read is discarded and the run stops.
    if (!env.management) {
      Wipe(key);
      return Error("private terminal credential and approval are required");
    }
    client = env.management(key);
    Wipe(key);
    return client.get();
  };
  // The approver keeps a reference to `err`, which outlives it because both end with this call.
  Approver approver = TypedApprover(in, err);
  Error result = Provision(state_path, connect, &approver, flags.adopt_app_id, plan, receipt);
  // Placed after Provision so the pointer handed out by connect stays valid for the whole run.
  client.reset();  // clears the client's copy of the key and its connections
  // Provision went back through its clean-up (the lock is gone); what
  // stopped it was the signal at a prompt, not a refusal.
  if (result && PromptInterrupt() != 0) return Error(std::string(kInterrupted));
  // An error not caused by an interrupt is returned unchanged, and no receipt is written.
  if (result) return result;
  return writeJSON(out, ToValue(receipt));
}

}  // namespace

Error writeJSON(std::ostream& out, const Value& value) {
  // The line break is added before a single write. The flush makes a closed or failed stream show
  // up here as "write error".
  std::string text = jsontext::Encode(value, jsontext::EncodeOptions{.indent = 2});
  text.push_back('\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Error("write error");
  return Error();
}

Error matchInstalledRelease(const Release& release, const std::string& executable) {
  // A version or revision that differs from this build gives the same error as an unpinned
  // release.
  if (!release.Pinned() || release.version != buildinfo::Version() ||
      release.source_revision != buildinfo::Revision()) {
    return Error(
        "provisioning requires the exact reviewed release named by the plan; this build or "
        "manifest is unpinned");
  }
  std::string digest;
  // The executable is read from disk, by default /proc/self/exe, so the digest is of the program
  // file unless the environment names another path.
  if (Error e = FileDigest(executable, digest)) return e;
  if (digest != release.artifact_sha256) {
    return Error("helper executable digest differs from the reviewed plan");
  }
  return Error();
}

Error Command(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
              const CommandEnv& env) {
  // Help and version ignore any further arguments, and only these exact spellings count as the
  // first argument, so "-h" there is an unknown command.
  if (args.empty() || args[0] == "--help" || args[0] == "help") {
    out << kUsage << "\n";
    out.flush();
    return out ? Error() : Error("write error");
  }
  if (args[0] == "version" || args[0] == "--version") {
    Value v = Value::object();
    v["source_revision"] = std::string(buildinfo::Revision());
    v["version"] = std::string(buildinfo::Version());
    return writeJSON(out, v);
  }
  const std::string& sub = args[0];
  Options flags;
  flagset::FlagSet set("kelvrin-onboard " + sub);
  // The flag set prints nothing on a parse error; the command returns its one generic message
  // instead.
  set.SetOutput(nullptr);
  if (sub == "validate") {
    set.StringVar(&flags.plan, "plan", "", "setup manifest");
  } else if (sub == "provision") {
    set.StringVar(&flags.plan, "plan", "", "setup manifest");
    set.StringVar(&flags.state, "state", "", "sanitized state file");
    set.StringVar(&flags.adopt_app_id, "adopt-app-id", "", "reconcile an interrupted creation");
  } else if (sub == "verify") {
    set.StringVar(&flags.plan, "plan", "", "setup manifest");
    set.StringVar(&flags.evidence, "evidence", "", "sanitized evidence file");
    set.StringVar(&flags.state, "state", "",
                  "completed provisioning state (required for create plans)");
  } else {
    return Error("unknown command; use --help");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Error parsed = set.Parse(rest);
  // A help flag gives the subcommand's usage before the plan is read, even if --plan names a
  // missing file. An unknown flag before it still fails the parse.
  if (parsed.Is(flagset::ErrHelp())) return WriteSubcommandUsage(sub, set, out);
  // A flag the subcommand did not register, such as --state for validate, fails the parse.
  // Leftover positional arguments and an empty --plan are refused with the same message.
  if (parsed || !set.Args().empty() || flags.plan.empty()) {
    return Error(std::string(kInvalidArguments));
  }
  Plan plan;
  if (Error e = LoadPlan(flags.plan, plan)) return e;
  if (sub == "validate") return RunValidate(plan, out);
  if (sub == "verify") return RunVerify(plan, flags, out, env);
  // Only provision can reach this point, since unknown names returned earlier.
  return RunProvision(plan, flags, in, out, err, env);
}

}  // namespace kelvrin::onboarding
