// The values that pass between the program and a statement: what is bound
// to a parameter and what a result row holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace kelvrin::sqldb {

// Bytes bound as a blob.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A value that can be bound to a statement parameter. monostate binds NULL,
// bool binds 1 or 0.
using BindValue = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes>;

// A value read from a result row, by its storage class; text in a column
// declared DATE, DATETIME or TIMESTAMP that reads as a time comes back as Time.
struct Value {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob, kTime };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // text or blob bytes
  std::chrono::system_clock::time_point time{};

  bool is_null() const { return kind == Kind::kNull; }
};

}  // namespace kelvrin::sqldb
