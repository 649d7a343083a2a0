#include "internal/selfupdate/libs.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kelvrin::selfupdate {
namespace {

void* OpenLibrary(const char* name, const char* what, Error* err) {
  // Never closed: the library stays for the process.
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    *err = Error(std::string("loading ") + what + ": " + (why ? why : name));
  }
  return lib;
}

template <typename Fn>
void Resolve(void* lib, Fn& fn, const char* name, std::string* missing) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (fn == nullptr && missing->empty()) *missing = name;
}

Result<ArchiveApi> LoadArchive() {
  Error err;
  void* lib = OpenLibrary("libarchive.so.13", "libarchive", &err);
  if (!lib) return err;
  ArchiveApi api{};
  std::string missing;
  Resolve(lib, api.read_new, "archive_read_new", &missing);
  Resolve(lib, api.read_support_filter_gzip, "archive_read_support_filter_gzip", &missing);
  Resolve(lib, api.read_support_format_tar, "archive_read_support_format_tar", &missing);
  Resolve(lib, api.read_open_memory, "archive_read_open_memory", &missing);
  Resolve(lib, api.read_open_filename, "archive_read_open_filename", &missing);
  Resolve(lib, api.read_next_header, "archive_read_next_header", &missing);
  Resolve(lib, api.read_data, "archive_read_data", &missing);
  Resolve(lib, api.read_free, "archive_read_free", &missing);
  Resolve(lib, api.error_string, "archive_error_string", &missing);
  Resolve(lib, api.entry_pathname, "archive_entry_pathname", &missing);
  Resolve(lib, api.entry_filetype, "archive_entry_filetype", &missing);
  Resolve(lib, api.entry_size, "archive_entry_size", &missing);
  Resolve(lib, api.entry_mode, "archive_entry_mode", &missing);
  Resolve(lib, api.entry_hardlink, "archive_entry_hardlink", &missing);
  Resolve(lib, api.entry_symlink, "archive_entry_symlink", &missing);
  if (!missing.empty()) return Error("loading libarchive: libarchive.so.13 has no " + missing);
  return api;
}

Result<std::unique_ptr<ArchiveReader>> NewTarGzReader() {
  auto api = Archive();
  if (!api.ok()) return api.error();
  auto r = std::make_unique<ArchiveReader>();
  r->api = *api;
  r->a = r->api->read_new();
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
  static const Result<ArchiveApi> loaded = LoadArchive();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

ArchiveReader::~ArchiveReader() {
  if (a) api->read_free(a);
}

std::string ArchiveReader::ErrorText() const {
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

Result<std::unique_ptr<ArchiveReader>> OpenTarGzFile(const std::string& path) {
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return Error::Format("open %s: %s", path, std::strerror(errno));
    unsigned char magic[2] = {0, 0};
    size_t n = std::fread(magic, 1, 2, f);
    std::fclose(f);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Error("gzip: invalid header");
  }
  auto r = NewTarGzReader();
  if (!r.ok()) return r;
  if ((*r)->api->read_open_filename((*r)->a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Error("archive: " + (*r)->ErrorText());
  }
  return r;
}

}  // namespace kelvrin::selfupdate
