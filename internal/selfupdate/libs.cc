/*
 * Loads libarchive at run time into a table of function pointers and wraps its read handle for
 * gzip-compressed tar. LoadArchive resolves the symbols, Archive caches that result once per
 * process, and the two Open functions check the gzip magic bytes themselves before building a
 * reader through NewTarGzReader and attaching memory or a descriptor to it. An ArchiveReader frees
 * its handle when destroyed, so every early return after read_new releases it.
 */
#include "internal/selfupdate/libs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <unistd.h>

#include "internal/base/library.h"

namespace kelvrin::selfupdate {
namespace {

Result<ArchiveApi> LoadArchive() {
  auto lib = base::Library::Open("libarchive.so.13", "libarchive");
  if (!lib) return lib.error();
  ArchiveApi api{};
  lib->Find(api.read_new, "archive_read_new");
  lib->Find(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  lib->Find(api.read_support_format_tar, "archive_read_support_format_tar");
  lib->Find(api.read_open_memory, "archive_read_open_memory");
  lib->Find(api.read_open_fd, "archive_read_open_fd");
  lib->Find(api.read_next_header, "archive_read_next_header");
  lib->Find(api.read_data, "archive_read_data");
  lib->Find(api.read_free, "archive_read_free");
  lib->Find(api.error_string, "archive_error_string");
  lib->Find(api.entry_pathname, "archive_entry_pathname");
  lib->Find(api.entry_filetype, "archive_entry_filetype");
  lib->Find(api.entry_size, "archive_entry_size");
  lib->Find(api.entry_mode, "archive_entry_mode");
  lib->Find(api.entry_hardlink, "archive_entry_hardlink");
  lib->Find(api.entry_symlink, "archive_entry_symlink");
  // Each Find fills one slot, and whether any lookup failed is asked only once, after all of them,
  // so the table is returned only when Missing reports no error.
  if (Error missing = lib->Missing()) return missing;
  return api;
}

Result<std::unique_ptr<ArchiveReader>> NewTarGzReader() {
  auto api = Archive();
  if (!api.ok()) return api.error();
  auto r = std::make_unique<ArchiveReader>();
  r->api = *api;
  r->a = r->api->read_new();
  // The reader is still unopened here; if a later step fails, the unique_ptr is dropped and the
  // destructor frees the handle.
  if (r->a == nullptr) return Error("archive: out of memory");
  // gzip and tar only: no other compression or archive format is accepted.
  if (r->api->read_support_filter_gzip(r->a) != ARCHIVE_OK ||
      r->api->read_support_format_tar(r->a) != ARCHIVE_OK) {
    return Error("archive: " + r->ErrorText());
  }
  return r;
}

}  // namespace

Result<const ArchiveApi*> Archive() {
  // A function-local static is initialized once, even with concurrent callers, so the library is
  // opened at most once and a load failure is kept and returned again on every later call.
  static const Result<ArchiveApi> loaded = LoadArchive();
  if (!loaded.ok()) return loaded.error();
  // The pointer refers to the static table, so it stays valid for the rest of the process.
  return &*loaded;
}

ArchiveReader::~ArchiveReader() {
  if (a) api->read_free(a);
}

std::string ArchiveReader::ErrorText() const {
  // The library's message is asked for only while a handle exists; a null handle or a null message
  // gives the fixed fallback text.
  const char* s = a ? api->error_string(a) : nullptr;
  return s ? s : "unreadable archive";
}

Result<std::unique_ptr<ArchiveReader>> OpenTarGzMemory(std::string_view bytes) {
  // libarchive would read an uncompressed stream as well; only gzip counts.
  if (bytes.substr(0, 2) != "\x1f\x8b") return Error("gzip: invalid header");
  auto r = NewTarGzReader();
  if (!r.ok()) return r;
  if ((*r)->api->read_open_memory((*r)->a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error("archive: " + (*r)->ErrorText());
  }
  return r;
}

Result<std::unique_ptr<ArchiveReader>> OpenTarGzFd(int fd) {
  unsigned char magic[2] = {0, 0};
  // pread takes the first two bytes without moving the file offset; a short read means the file is
  // too small to be gzip.
  ssize_t n = pread(fd, magic, 2, 0);
  if (n < 0) return Error::Format("read archive: %s", std::strerror(errno));
  if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Error("gzip: invalid header");
  // The offset is set to 0 so libarchive reads from the first byte, wherever the caller left the
  // descriptor.
  if (lseek(fd, 0, SEEK_SET) != 0) return Error::Format("read archive: %s", std::strerror(errno));
  auto r = NewTarGzReader();
  if (!r.ok()) return r;
  // 64 * 1024 is the block size passed to libarchive, so it reads the descriptor 65536 bytes at a
  // time.
  if ((*r)->api->read_open_fd((*r)->a, fd, 64 * 1024) != ARCHIVE_OK) {
    return Error("archive: " + (*r)->ErrorText());
  }
  return r;
}

}  // namespace kelvrin::selfupdate
