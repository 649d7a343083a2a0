/*
 * Makes a unique folder with mkdtemp and keeps its resolved path. On destruction, it gives back
 * owner permissions to every folder in it, then removes the whole tree. The free helpers read,
 * write, and list files and descriptors, reporting failure as false or as an empty result rather
 * than as an error.
 */
#include "tests/support/temp_dir.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelvrin::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // A set but empty TMPDIR counts as unset.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/kelvrin-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(("kelvrin test support: mkdtemp " + pattern).c_str());
    std::abort();
  }
  std::error_code ec;
  // canonical resolves any symbolic link in the base, so path() is the real location. If that
  // fails, the unresolved path is kept.
  auto canonical = std::filesystem::canonical(pattern, ec);
  path_ = ec ? pattern : canonical.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only would stop the removal; give them back.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each folder gets its permissions back when it is visited, before the iterator descends into
    // it, so a folder without read or search permission is still entered. Symbolic links are
    // skipped because permissions would follow them out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The top folder is not an entry of the iteration, so it is handled on its own.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Removal errors are ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& relative) const { return path_ + "/" + relative; }

bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // A failure to create the parent shows up as the open failing below.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool Lexists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the returned length bounds the string.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted to make results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    long fd = std::strtol(name.c_str(), &end, 10);
    // Only names that parse whole as a number are kept.
    if (end != name.c_str() && *end == '\0') fds.push_back(static_cast<int>(fd));
  }
  return fds;
}

}  // namespace kelvrin::testing
