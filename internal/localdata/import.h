// `kelvrin import <resource>`: each line of a JSONL file (or standard input)
// sent to the API as one POST, in file order; bad lines and failed requests
// are counted and reported, never fatal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/client/client.h"
#include "internal/cliutil/context.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

// Longest line, line feed included.
inline constexpr size_t kImportMaxLine = 1024 * 1024;

struct importCounts {
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
};

// Reads lines of at most `max` bytes (line feed included) from a stdio stream.
class importLineReader {
 public:
  importLineReader(std::FILE* f, size_t max = kImportMaxLine) : f_(f), max_(max) {}
  // The next line without its line feed; nullopt at the end; an error for a
  // read failure or a line over the limit.
  Result<std::optional<std::string>> Next();

 private:
  std::FILE* f_;
  size_t max_;
};

// What import needs of the API client.
class importPoster {
 public:
  virtual ~importPoster() = default;
  virtual Error Post(const cliutil::Context& ctx, std::string_view path,
                     const client::Body& body) = 0;
};

// Sends every object line of `in` to `path`; warnings go to `err`. Fails only
// on a read error.
Result<importCounts> runImportLines(const cliutil::Context& ctx, importPoster& poster,
                                    std::string_view path, std::FILE* in, command::Writer& err);

// Opens the user's input file for reading: a directory is refused.
Result<std::FILE*> openImportInput(const std::string& path);

std::unique_ptr<command::Command> newImportCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::localdata
