// The updater's archive library, loaded when first needed: gzip and tar
// from libarchive. The program does not link it, so runs that never update
// do not pay to load it (libarchive alone pulls in half a dozen compression
// libraries). Digests and signatures come from the program's one libcrypto
// loader (internal/base/crypto_api.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// Types only: every call goes through ArchiveApi.
#include <archive.h>
#include <archive_entry.h>


namespace kelvrin::selfupdate {

// The functions of libarchive the updater calls.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_mode) entry_mode;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
};

// Loads libarchive on the first call; later calls give the same table. A
// missing library gives "loading libarchive: ..." every time.
Result<const ArchiveApi*> Archive();

// An archive reader that frees itself.
struct ArchiveReader {
  const ArchiveApi* api = nullptr;
  struct archive* a = nullptr;
  ~ArchiveReader();
  // The library's last error text for this reader.
  std::string ErrorText() const;
};

// A reader for gzip-compressed tar, from memory (the bytes must outlive the
// reader) or from an open file, read from its start (the descriptor stays
// the caller's and open).
Result<std::unique_ptr<ArchiveReader>> OpenTarGzMemory(std::string_view bytes);
Result<std::unique_ptr<ArchiveReader>> OpenTarGzFd(int fd);

}  // namespace kelvrin::selfupdate
