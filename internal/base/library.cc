/*
 * Opens a shared library with dlopen and looks up its symbols, remembering the first name not
 * found, so a caller can look up all of them and check Missing once.
 */
#include "internal/base/library.h"

#include <dlfcn.h>

namespace kelvrin::base {

Result<Library> Library::Open(const char* file, const char* what) {
  // RTLD_NOW binds every symbol at open, so one that cannot be bound fails here and not at a later
  // call.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error(std::string("loading ") + what + ": " + (why ? why : file));
  }
  return Library(handle, file, what);
}

void* Library::Symbol(const char* name) {
  // dlsym looks through the library's dependencies too.
  void* fn = dlsym(handle_, name);
  // Only the first missing name is kept.
  if (fn == nullptr && missing_.empty()) missing_ = name;
  return fn;
}

Error Library::Missing() const {
  if (missing_.empty()) return Error();
  return Error(std::string("loading ") + what_ + ": " + file_ + " has no " + missing_);
}

}  // namespace kelvrin::base
