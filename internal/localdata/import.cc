// `kelvrin import`.
#include "internal/localdata/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/flags.h"
#include "internal/jsontext/json.h"
#include "internal/localdata/tail.h"
#include "internal/output/output.h"
#include "internal/textfmt/error_text.h"

namespace kelvrin::localdata {

namespace {

// Parsed flag values. An empty or "-" input means standard input.
struct importOptions {
  std::string input;
  bool dryRun = false;
  int batchSize = 1;
};

constexpr char kImportLong[] =
    "Import data from a JSONL file by issuing POST requests for each record.\n"
    "Each line must be a valid JSON object. Failed records are logged to stderr\n"
    "but do not stop the import.";

constexpr char kImportExample[] =
    "  kelvrin import offers --input data.jsonl\n"
    "  kelvrin import offers --input data.jsonl --dry-run\n"
    "  cat data.jsonl | kelvrin import offers --input -";

// Names a decoded value's kind for the error message. It is called only when the value is neither
// an object nor null, so the final "number" covers every remaining kind.
const char* kindOf(const nlohmann::json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  return "number";
}

// Adapts the API client to importPoster. Only the request's error is kept and the response is
// dropped. It holds a reference, so the client must outlive the poster, as the local client in
// runImport does.
class clientImportPoster : public importPoster {
 public:
  explicit clientImportPoster(const client::Client& c) : c_(c) {}
  Error Post(const cliutil::Context& ctx, std::string_view path, const client::Body& body) override {
    return c_.Do(ctx, {.method = "POST", .path = std::string(path), .body = body}).err;
  }

 private:
  const client::Client& c_;
};

// Steps run in this order: build the client, resolve the path, open the input, post the lines,
// then report. args[0] is present because the command accepts exactly one argument.
Error runImport(command::Command& cmd, cmdcore::rootFlags& flags, const importOptions& o,
                const std::vector<std::string>& args) {
  auto made = flags.newClient();
  if (!made.ok()) return made.error();
  client::Client c = std::move(*made);
  // Set on the client before any post, so dry-run applies to every line.
  c.DryRun = o.dryRun;
  // The resource names the API path the lines are posted to.
  auto checked = resourceRequestPath(args[0]);
  if (!checked.ok()) return checked.error();
  const std::string& path = *checked;
  // Lines come from --input, else standard input.
  std::FILE* in = stdin;
  bool opened = false;
  if (!o.input.empty() && o.input != "-") {
    auto f = openImportInput(o.input);
    if (!f.ok()) return Error::Wrap("opening input file", f.error());
    in = *f;
    opened = true;
  }
  // Closes the stream on every return after this point, but only when this function opened it, so
  // standard input is never closed.
  struct Closer {
    std::FILE* f;
    bool own;
    ~Closer() {
      if (own) std::fclose(f);
    }
  } closer{in, opened};
  // Each line is posted on its own; failures are counted, not fatal.
  clientImportPoster poster(c);
  cliutil::RunContext run;  // Ctrl-C ends the import between and within posts
  auto counts = runImportLines(run.ctx(), poster, path, in, command::Stderr());
  if (!counts.ok()) return counts.error();
  // The counts: as JSON, else one line of text.
  if (flags.asJSON) {
    nlohmann::json j = nlohmann::json::object();
    j["failed"] = counts->failed;
    j["skipped"] = counts->skipped;
    j["succeeded"] = counts->succeeded;
    return output::printJSONFiltered(cmd.OutOrStdout(), j, flags.outputOptions());
  }
  // The text summary goes to stderr, so stdout stays empty in text mode, for example "Import
  // complete: 2 succeeded, 2 failed, 2 skipped".
  return command::Stderr().Write("Import complete: " + std::to_string(counts->succeeded) +
                                 " succeeded, " + std::to_string(counts->failed) + " failed, " +
                                 std::to_string(counts->skipped) + " skipped\n");
}

}  // namespace

// Reads one byte at a time. A line feed ends a line, and a carriage return is kept for the caller
// to trim. At end of file a pending final line without a line feed is still returned, and only an
// empty buffer means the end. A blank line returns an empty string, not nullopt.
Result<std::optional<std::string>> importLineReader::Next() {
  std::string line;
  for (;;) {
    int ch = std::getc(f_);
    if (ch == EOF) {
      if (std::ferror(f_)) return Error(std::string("read error: ") + std::strerror(errno));
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (ch == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(static_cast<char>(ch));
    // The line and its line feed must fit in the limit.
    if (line.size() >= max_) {
      return Error("line too long (more than " + std::to_string(max_) +
                   " bytes with its line feed)");
    }
  }
}

// O_CLOEXEC keeps the descriptor from passing to child processes, and O_NOCTTY keeps a terminal
// device from becoming the controlling terminal. fstat runs on the open descriptor, so the checked
// file is the one read. Each failure closes the descriptor, keeping errno first because close may
// change it. After fdopen the stream owns the descriptor and the caller must fclose it.
Result<std::FILE*> openImportInput(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error("stat " + path + ": " + std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": is a directory");
  }
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return Error("open " + path + ": " + std::strerror(e));
  }
  return f;
}

// Lines are trimmed. A blank line or one starting with '#' is skipped, and a bad line or a failed
// post is counted as failed before moving on. A read error aborts with no counts, after earlier
// lines were already posted.
Result<importCounts> runImportLines(const cliutil::Context& ctx, importPoster& poster,
                                    std::string_view path, std::FILE* in, command::Writer& err) {
  importCounts counts;
  importLineReader reader(in);
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return Error::Wrap("reading input", next.error());
    if (!next->has_value()) break;
    std::string line(strings::TrimSpace(**next));
    if (line.empty() || line[0] == '#') {
      ++counts.skipped;
      continue;
    }
    // A number that a double would change goes out with its own digits.
    auto decoded =
        jsontext::Decode(line, {.numbers_as_double = true, .keep_inexact_numbers = true});
    Error decodeErr = decoded.error();
    // The decode error is taken first, so a parse failure keeps its own message. The kind check
    // replaces it only when decoding succeeded. A null line passes and is posted as null.
    if (decoded.ok() && !decoded->is_object() && !decoded->is_null()) {
      decodeErr = Error(std::string("cannot decode a JSON ") + kindOf(*decoded) +
                        " as an object");
    }
    if (decodeErr) {
      (void)err.Write("warning: skipping invalid JSON line: " + decodeErr.message() + "\n");
      ++counts.failed;
      continue;
    }
    if (Error e = poster.Post(ctx, path, client::Body::FromJson(*decoded))) {
      (void)err.Write("warning: failed to import record: " + textfmt::ErrorText(e, err.terminal()) + "\n");
      ++counts.failed;
      continue;
    }
    ++counts.succeeded;
  }
  return counts;
}

// The options live in a shared_ptr captured by the run lambda, so the flag targets outlive this
// function. flags is captured by reference and must outlive the command.
std::unique_ptr<command::Command> newImportCmd(cmdcore::rootFlags& flags) {
  auto o = std::make_shared<importOptions>();
  auto cmd = std::make_unique<command::Command>("import <resource>");
  cmd->short_help = "Import data from JSONL file via API create/upsert calls";
  cmd->long_help = kImportLong;
  cmd->example = kImportExample;
  cmd->args = command::ExactArgs(1);
  cmd->Flags().StringVarP(&o->input, "input", 'i', "", "Input JSONL file path (use - for stdin)");
  (void)cmd->Flags().MarkRequired("input");
  cmd->Flags().BoolVar(&o->dryRun, "dry-run", false, "Preview import without sending requests");
  cmd->Flags().IntVar(&o->batchSize, "batch-size", 1,
                      "Records per batch (future: batch API support)");
  cmd->run = [&flags, o](command::Command& c, const std::vector<std::string>& args) {
    return runImport(c, flags, *o, args);
  };
  return cmd;
}

}  // namespace kelvrin::localdata
