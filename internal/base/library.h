// Shared libraries loaded at run time, for the functions a program needs
// only on some paths (start-up stays free of them).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvrin::base {

// A library opened for the rest of the process (never closed: what it
// starts, threads or TLS state, may outlive any caller) and the lookup of
// its functions, which remembers the first one missing.
class Library {
 public:
  // Opens `file`; `what` names the library in errors ("libcrypto").
  static Result<Library> Open(const char* file, const char* what);

  template <typename Fn>
  void Find(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(Symbol(name));
  }
  // "loading <what>: <file> has no <function>" for the first function not
  // found; empty when every one was.
  Error Missing() const;

 private:
  Library(void* handle, const char* file, const char* what) : handle_(handle), file_(file), what_(what) {}
  void* Symbol(const char* name);

  void* handle_;
  const char* file_;
  const char* what_;
  std::string missing_;
};

}  // namespace kelvrin::base
