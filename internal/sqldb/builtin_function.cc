#include "internal/sqldb/builtin_function.h"

#include <link.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// One record of the engine's function table, as this engine lays it out.
struct FunctionRecord {
  int8_t args;
  uint32_t flags;
  void* user_data;
  const void* next;
  SqlFunction call;
  const void* finalize;
  const void* value;
  const void* inverse;
  const char* name;
  const void* link;
};

// The start of the engine's context of one call: where its result goes,
// then the record of the function called.
struct ContextHead {
  const void* result;
  const FunctionRecord* function;
};

struct Range {
  uintptr_t begin;
  uintptr_t end;
  bool Holds(uintptr_t at, size_t bytes) const { return at >= begin && at <= end && bytes <= end - at; }
};

// The loaded segments of one library.
struct LibraryMap {
  std::vector<Range> readable;
  std::vector<Range> code;
  std::vector<Range> data;  // writable
};

bool AnyHolds(const std::vector<Range>& ranges, uintptr_t at, size_t bytes) {
  for (const Range& r : ranges) {
    if (r.Holds(at, bytes)) return true;
  }
  return false;
}

// Whether `name` is a text of the library's that reads `want`.
bool NameIs(const LibraryMap& map, const char* name, std::string_view want) {
  const auto at = reinterpret_cast<uintptr_t>(name);
  return AnyHolds(map.readable, at, want.size() + 1) && memcmp(name, want.data(), want.size()) == 0 &&
         name[want.size()] == '\0';
}

// The segments of the loaded library that holds `address`; none when no
// library holds it.
LibraryMap MapOf(const void* address) {
  struct Search {
    uintptr_t address;
    LibraryMap map;
  } search{reinterpret_cast<uintptr_t>(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* p) -> int {
        auto* s = static_cast<Search*>(p);
        LibraryMap map;
        bool holds = false;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const Range r{info->dlpi_addr + segment.p_vaddr, info->dlpi_addr + segment.p_vaddr + segment.p_memsz};
          holds = holds || (s->address >= r.begin && s->address < r.end);
          if (segment.p_flags & PF_R) map.readable.push_back(r);
          if (segment.p_flags & PF_X) map.code.push_back(r);
          if (segment.p_flags & PF_W) map.data.push_back(r);
        }
        if (!holds) return 0;
        s->map = std::move(map);
        return 1;
      },
      &search);
  return search.map;
}

constexpr char kProbeName[] = "kelvrin_record_probe";

struct Probe {
  bool called = false;
  bool fits = false;
};

// Whether the record of this very call holds what it was registered with.
void ProbeCall(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* probe = static_cast<Probe*>(Lib().user_data(ctx));
  probe->called = true;
  const FunctionRecord* record = reinterpret_cast<const ContextHead*>(ctx)->function;
  if (record == nullptr || reinterpret_cast<uintptr_t>(record) % alignof(FunctionRecord) != 0) return;
  if (record->args != -1 || record->user_data != probe || record->call != &ProbeCall) return;
  probe->fits = record->name != nullptr && strcmp(record->name, kProbeName) == 0;
}

// Whether the engine's function records are laid out as FunctionRecord:
// a function is registered on a connection of its own and called.
Error CheckRecordLayout() {
  const SqliteApi& L = Lib();
  sqlite3* db = nullptr;
  int rc = L.open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Probe probe;
  if (rc == SQLITE_OK) {
    rc = L.create_function_v2(db, kProbeName, -1, SQLITE_UTF8, &probe, ProbeCall, nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) rc = L.prepare_v2(db, "SELECT kelvrin_record_probe()", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = L.step(stmt) == SQLITE_ROW ? SQLITE_OK : L.errcode(db);
  L.finalize(stmt);
  L.close_v2(db);
  if (rc != SQLITE_OK) return Error(std::string("calling a function to read its record: ") + L.errstr(rc));
  if (!probe.called || !probe.fits) return Error("the engine's function records are not laid out as known");
  return Error();
}

struct Engine {
  Error layout;
  LibraryMap map;
};

const Engine& TheEngine() {
  static const Engine engine = [] {
    // Counted against no connection's memory (it is the process's).
    MemoryScope uncounted(nullptr);
    Engine e{CheckRecordLayout(), MapOf(reinterpret_cast<const void*>(Lib().open_v2))};
    if (!e.layout && e.map.code.empty()) e.layout = Error("the engine's library is not among the loaded ones");
    return e;
  }();
  return engine;
}

}  // namespace

Result<BuiltinFunction> FindBuiltinFunction(std::string_view name, int args) {
  const std::string what = "finding the engine's function " + std::string(name) + ": ";
  const Engine& engine = TheEngine();
  if (engine.layout) return Error(what + engine.layout.message());
  std::vector<BuiltinFunction> found;
  for (const Range& data : engine.map.data) {
    uintptr_t at = (data.begin + alignof(FunctionRecord) - 1) / alignof(FunctionRecord) * alignof(FunctionRecord);
    for (; data.Holds(at, sizeof(FunctionRecord)); at += alignof(FunctionRecord)) {
      FunctionRecord record;
      memcpy(&record, reinterpret_cast<const void*>(at), sizeof(record));
      if (record.args != args || record.finalize != nullptr) continue;
      if (!AnyHolds(engine.map.code, reinterpret_cast<uintptr_t>(record.call), 1)) continue;
      if (!NameIs(engine.map, record.name, name)) continue;
      found.push_back(BuiltinFunction{record.call, record.user_data});
    }
  }
  if (found.empty()) return Error(what + "no record of it");
  for (const BuiltinFunction& f : found) {
    if (f.call != found[0].call || f.user_data != found[0].user_data) return Error(what + "records that differ");
  }
  return found[0];
}

}  // namespace kelvrin::sqldb
