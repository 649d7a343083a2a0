// A temporary folder that removes itself, with everything in it, when it
// goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace kelvrin::testing {

class TempDir {
 public:
  // Creates a fresh folder below $TMPDIR (or /tmp). Aborts the test program
  // with a message when that is impossible.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string path_;
};

// Small file helpers for tests. WriteFile creates missing parent folders and
// returns false on failure; ReadFile returns "" when the file is missing.
bool WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Whether anything stands at `path`, a symbolic link too (even a dangling
// one), and what a symbolic link there points to ("" when it is none).
bool Lexists(const std::string& path);
std::string LinkTarget(const std::string& path);

// The names in a folder ("." and ".." left out), sorted; empty when the
// folder cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// The descriptors this process has open (from /proc/self/fd; the listing's
// own descriptor among them), for leak checks and for finding sockets.
std::vector<int> OpenDescriptors();

}  // namespace kelvrin::testing
