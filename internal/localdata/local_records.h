// Where the local copy of read answers lies: the database file under the
// user's home, and the record keys under which the read path looks answers
// up and the write-through keeps them (readpath.h, writethrough.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/environment.h"

namespace kelvrin::localdata {

using ReadParams = std::map<std::string, std::string>;
using ReadHeaders = std::map<std::string, std::string>;

// ~/.local/share/<program>/data.db (relative when HOME is unknown).
std::string defaultDBPath(std::string_view program, const base::Environment& env);

// The record id of a read that is not a list: the last segment of the path
// (trailing "/" ignored).
std::string readRecordID(std::string_view path);
// The end user a read was made for: the X-User-Id header (any case), or "".
std::string readUserScope(const ReadHeaders* headers);
// The record key of a read made for an end user: "<key>?user_id=<user>".
// A path segment never holds a raw "?", so keys of different users and
// unscoped keys never meet.
std::string userScopedRecordID(std::string_view key, std::string_view user);
// The resource type the answers of reads of `resourceType` are kept under
// (a single read's whole answer, a list read's copy for one user):
// "<type>#answers". Real resource types are kebab-case nouns, so this never
// names one.
std::string readAnswerType(std::string_view resourceType);
// True for a type made by readAnswerType.
bool isReadAnswerType(std::string_view resourceType);

}  // namespace kelvrin::localdata
