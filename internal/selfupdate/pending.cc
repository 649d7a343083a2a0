#include "internal/selfupdate/pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/selfupdate/manifest.h"
#include "internal/trustedfs/remove_tree.h"

namespace kelvrin::selfupdate {
namespace {

constexpr const char* kPendingFile = "activation";
constexpr const char* kForcedFile = "forced-moves";
// The first field of the pending record: what wrote it.
constexpr std::string_view kPendingFormat = "kelvrin-activation-1";
constexpr size_t kPendingLimit = 16 * 1024;
constexpr size_t kForcedKept = 256;
constexpr size_t kForcedLimit = 64 * 1024;

bool HexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
}

std::optional<autoUpdateActivation> ParsePending(const std::string& text) {
  std::vector<std::string> f = SplitFields(text);
  if (f.size() != 9 || !f.back().empty() || f[0] != kPendingFormat) return std::nullopt;
  autoUpdateActivation a{f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
  if (!validAutoUpdateActivation(a)) return std::nullopt;
  return a;
}

// The lines of the forced-move record that read as "<version> <digest>".
std::vector<std::pair<std::string, std::string>> ForcedLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view from = line.substr(0, space), digest = line.substr(space + 1);
    if (!safeAutoUpdateVersion(from) || !HexDigest(digest)) continue;
    out.emplace_back(from, digest);
  }
  return out;
}

}  // namespace

std::string autoUpdateVersionDir(const autoUpdateConfig& c, const std::string& name, const std::string& version) {
  return c.installRoot + "/clis/" + name + "/versions/" + version;
}

bool validAutoUpdateActivation(const autoUpdateActivation& a) {
  return safeAutoUpdateVersion(a.version) && safeAutoUpdateBinaryName(a.binaryName) &&
         safeAutoUpdateBinaryName(a.currentName) && (a.skillName.empty() || safeAutoUpdateSkillName(a.skillName)) &&
         safeAutoUpdateDeprecationMessage(a.message) && a.message.find('\0') == std::string::npos &&
         (a.payloadSHA256.empty() || HexDigest(a.payloadSHA256)) &&
         // A forced move is recorded by its digest.
         (a.forcedFrom.empty() || (safeAutoUpdateVersion(a.forcedFrom) && !a.payloadSHA256.empty()));
}

Error writePendingAutoUpdate(const autoUpdateActivation& a, const autoUpdateConfig& c) {
  if (!validAutoUpdateActivation(a)) return Error("invalid activation record");
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  std::string data;
  for (std::string_view f : {kPendingFormat, std::string_view(a.version), std::string_view(a.binaryName),
                             std::string_view(a.skillName), std::string_view(a.currentName),
                             std::string_view(a.message), std::string_view(a.forcedFrom),
                             std::string_view(a.payloadSHA256)}) {
    data.append(f);
    data.push_back('\0');
  }
  return trustedfs::ReplaceFileIn(*state, kPendingFile, data, 0600);
}

Result<std::optional<autoUpdateActivation>> readPendingAutoUpdate(const autoUpdateConfig& c) {
  // No state folder: nothing pending. One that cannot be opened is a
  // failure of its own.
  auto state = openInstallFolderIfThere(autoUpdateStateDir(c));
  if (!state.ok()) return state.error();
  if (!state->valid()) return std::optional<autoUpdateActivation>();
  auto found = state->Stat(kPendingFile);
  if (!found.ok()) {
    if (found.error().Is(trustedfs::ErrNoSuchFile())) return std::optional<autoUpdateActivation>();
    return found.error();
  }
  const struct stat& st = *found;
  // Only a record proven not to be one this program wrote goes: not a
  // regular file of this user or root, too large, or not in its form. A
  // read that fails otherwise (no descriptor left, an I/O error) says
  // nothing of the record, which stays for the next check to finish.
  const bool unfit = state->Unfit(kPendingFile, st, trustedfs::Fit::kThisUserOrRoot) ||
                     static_cast<size_t>(st.st_size) > kPendingLimit;
  if (!unfit) {
    auto text = state->ReadFile(kPendingFile, kPendingLimit, trustedfs::Fit::kThisUserOrRoot);
    if (!text.ok()) {
      // Changed between the look and the read: read again next time.
      return text.error();
    }
    if (auto a = ParsePending(*text)) return a;
  }
  if (Error e = trustedfs::RemoveTree(*state, kPendingFile)) return e;
  return std::optional<autoUpdateActivation>();
}

Error clearPendingAutoUpdate(const autoUpdateConfig& c) {
  auto state = openAutoUpdateState(c, false);
  if (!state.ok()) return state.error();
  return state->Remove(kPendingFile);
}

bool forcedAutoUpdateMade(const autoUpdateConfig& c, std::string_view from, std::string_view payloadSHA256) {
  // A record that cannot be read is taken as made: a forced move is made
  // once at most.
  auto state = openInstallFolderIfThere(autoUpdateStateDir(c));
  if (!state.ok()) return true;
  if (!state->valid()) return false;
  if (auto st = state->Stat(kForcedFile); !st.ok()) return !st.error().Is(trustedfs::ErrNoSuchFile());
  auto text = state->ReadFile(kForcedFile, kForcedLimit, trustedfs::Fit::kThisUserOrRoot);
  if (!text.ok()) return true;
  for (const auto& [version, digest] : ForcedLines(*text)) {
    if (version == from || (!payloadSHA256.empty() && digest == payloadSHA256)) return true;
  }
  return false;
}

Error recordForcedAutoUpdate(const autoUpdateConfig& c, std::string_view from, std::string_view payloadSHA256) {
  if (!safeAutoUpdateVersion(from) || !HexDigest(payloadSHA256)) return Error("invalid forced move record");
  auto state = openAutoUpdateState(c, true);
  if (!state.ok()) return state.error();
  std::deque<std::pair<std::string, std::string>> lines;
  // Whatever of an earlier record reads is kept; the rest cannot be
  // honoured anyway.
  if (auto text = state->ReadFile(kForcedFile, kForcedLimit, trustedfs::Fit::kThisUserOrRoot); text.ok()) {
    for (auto& line : ForcedLines(*text)) {
      if (line.first == from && line.second == payloadSHA256) return Error();
      lines.push_back(std::move(line));
    }
  }
  lines.emplace_back(from, payloadSHA256);
  while (lines.size() > kForcedKept) lines.pop_front();
  std::string data;
  for (const auto& [version, digest] : lines) data += version + " " + digest + "\n";
  return trustedfs::ReplaceFileIn(*state, kForcedFile, data, 0600);
}

}  // namespace kelvrin::selfupdate
