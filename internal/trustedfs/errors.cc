/*
 * Builds the library's error values: "<verb> <path>: <reason>" texts that carry an errno payload
 * for ErrnoOf to read back, and sentinel errors made once that callers test with Is().
 * WithOwnHomeRemedy and Retold make a new text but keep the given error as its cause, so its
 * sentinels and errno still match after rewording. ShellWord quotes a path for commands shown in
 * messages.
 */
#include "internal/trustedfs/errors.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include "internal/base/errno_text.h"

namespace kelvrin::trustedfs {

namespace {

// The errno a failure carries.
struct ErrnoPayload : ErrorPayload {
  explicit ErrnoPayload(int e) : err(e) {}
  int err;
};

}  // namespace

// The errno's own system text is the reason, so this is the worded form with nothing worded.
Error ErrnoError(std::string_view verb, std::string_view path, int err) {
  return ErrnoError(verb, path, err, base::ErrnoText(err));
}

Error ErrnoError(std::string_view verb, std::string_view path, int err, std::string_view reason, const Error& cause) {
  std::string text(verb);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  // Made before the branches, so every error returned here carries `err`, whichever cause it gets.
  auto payload = std::make_shared<const ErrnoPayload>(err);
  // A given cause comes first: an ENOENT error made with a cause is not also linked to
  // ErrNoSuchFile here.
  if (cause) return Error::WithPayload(std::move(text), std::move(payload), cause);
  if (err == ENOENT) return Error::WithPayload(std::move(text), std::move(payload), ErrNoSuchFile());
  return Error::WithPayload(std::move(text), std::move(payload));
}

int ErrnoOf(const Error& err) {
  const ErrnoPayload* p = err.As<ErrnoPayload>();
  return p != nullptr ? p->err : 0;
}

Error FolderChangedError(std::string_view path) {
  return Error::Format("open %s: the folder changed while it was opened", std::string(path));
}

const Error& ErrPlantedFile() {
  // Built on the first call and returned by reference, so every caller gets this same object.
  static const Error sentinel = Error::Sentinel("a file another user may have planted");
  return sentinel;
}

Error PlantedError(std::string message) { return Error::WithCause(std::move(message), ErrPlantedFile()); }

const Error& ErrLinkAtName() {
  static const Error err = Error::Sentinel("a symbolic link at the name");
  return err;
}

const Error& ErrNoSuchFile() {
  static const Error err = Error::Sentinel("no such file");
  return err;
}

const Error& ErrNotRegularFile() {
  static const Error err = Error::Sentinel("not a regular file");
  return err;
}

const Error& ErrNotFolder() {
  static const Error err = Error::Sentinel("not a folder");
  return err;
}

const Error& ErrLinkLoop() {
  static const Error err = Error::Sentinel("too many levels of symbolic links");
  return err;
}

const Error& ErrCannotSearch() {
  static const Error err = Error::Sentinel("a folder this user cannot search");
  return err;
}

const Error& ErrFolderNotMade() {
  static const Error err = Error::Sentinel("a folder on the way could not be made");
  return err;
}

const Error& ErrUnnamedFile() {
  static const Error err = Error::Sentinel("an open file that has no name");
  return err;
}

const Error& ErrWritableByOthers() {
  static const Error err = Error::WithCause("a file or folder that other users can write", ErrPlantedFile());
  return err;
}

const Error& ErrLockMarked() {
  static const Error sentinel = Error::Sentinel("file exists");
  return sentinel;
}

std::string OwnHomeRemedy() {
  return geteuid() == 0 ? "run with your own HOME (sudo -H)" : "set HOME to your own home folder";
}

Error WithOwnHomeRemedy(const Error& err) {
  // The reworded error keeps `err` as its cause, so its sentinels and errno stay reachable.
  if (!err.Is(ErrPlantedFile()) || err.Is(ErrWritableByOthers())) return err;
  return Error::WithCause(err.message() + "; " + OwnHomeRemedy(), err);
}

std::string ShellWord(const std::string& path) {
  constexpr std::string_view kPlain = "/._-+,:@%=";
  // Empty text and a leading '-' start as not plain and are always quoted; a dash first could be
  // read as an option.
  bool plain = !path.empty() && path[0] != '-';
  for (unsigned char c : path) {
    plain = plain && (std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos);
  }
  if (plain) return path;
  std::string quoted = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

Error Retold(const Error& err, std::string_view shown, std::string_view given, std::string_view verb) {
  const std::string& text = err.message();
  // With no space, find gives npos, and npos + 1 wraps to 0, which the next test reads as no verb.
  const size_t at = text.find(' ') + 1;  // 0: no verb
  // For example "open /a/x: no such file" with shown "/a/x" and given "~/x" passes both checks and
  // reads "open ~/x: no such file".
  if (at == 0 || text.compare(at, shown.size(), shown) != 0 || text.compare(at + shown.size(), 2, ": ") != 0) {
    return err;
  }
  // With no verb given, the text before the first space, the original verb, is kept.
  std::string out(verb.empty() ? std::string_view(text).substr(0, at - 1) : verb);
  out += ' ';
  out += given;
  out.append(text, at + shown.size(), std::string::npos);
  return Error::WithCause(std::move(out), err);
}

}  // namespace kelvrin::trustedfs
