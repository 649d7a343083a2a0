#include "internal/localdata/local_records.h"

#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/config/config.h"

namespace kelvrin::localdata {

namespace {

constexpr std::string_view kUserIDHeader = "X-User-Id";
// Joins a record key and a user id in the id of a record kept for one user.
constexpr std::string_view kUserScopeMarker = "?user_id=";
// Ends the resource type of the read answers kept for a type.
constexpr std::string_view kReadAnswerSuffix = "#answers";

}  // namespace

std::string defaultDBPath(std::string_view program, const base::Environment& env) {
  std::string base = config::HomeDir(env);
  std::string rest = ".local/share/" + std::string(program) + "/data.db";
  if (base.empty()) return rest;
  if (base.back() != '/') base += '/';
  return base + rest;
}

std::string readRecordID(std::string_view path) {
  const std::string trimmed = cliutil::TrimTrailingSlashes(path);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string readUserScope(const ReadHeaders* headers) {
  if (headers == nullptr) return "";
  for (const auto& [name, value] : *headers) {
    if (strings::EqualFold(name, kUserIDHeader) && !value.empty()) return value;
  }
  return "";
}

std::string userScopedRecordID(std::string_view key, std::string_view user) {
  return std::string(key) + std::string(kUserScopeMarker) + std::string(user);
}

std::string readAnswerType(std::string_view resourceType) {
  return std::string(resourceType) + std::string(kReadAnswerSuffix);
}

bool isReadAnswerType(std::string_view resourceType) {
  return resourceType.size() > kReadAnswerSuffix.size() &&
         resourceType.substr(resourceType.size() - kReadAnswerSuffix.size()) == kReadAnswerSuffix;
}

}  // namespace kelvrin::localdata
