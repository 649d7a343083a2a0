#include "internal/sqldb/client_json.h"

#include <map>
#include <memory>
#include <utility>

#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// The subtype the engine gives a value that its JSON functions made: such a
// value is inserted as JSON, not as a string.
constexpr unsigned int kJsonSubtype = 'J';

// Statements kept on the engine's side, one per shape of call; a call of
// another shape past them is compiled for itself and dropped.
constexpr std::size_t kKeptShapes = 16;

// The engine's own functions, reached on a connection of their own (the
// client's connection knows only the bounded versions by those names).
class EngineJson {
 public:
  explicit EngineJson(sqlite3* client) : client_(client) {}
  ~EngineJson() {
    for (auto& [shape, stmt] : kept_) Lib().finalize(stmt);
    if (own_ != nullptr) Lib().close_v2(own_);
  }
  EngineJson(const EngineJson&) = delete;
  EngineJson& operator=(const EngineJson&) = delete;

  void Call(sqlite3_context* ctx, const char* name, int argc, sqlite3_value** argv) {
    if (own_ == nullptr && !Open(ctx)) return;
    // A value made by a JSON function goes in as JSON, as the engine's own
    // function would take it: through json(), which gives the same tree.
    std::string shape = std::string(name) + "(";
    for (int i = 0; i < argc; ++i) {
      if (i > 0) shape += ",";
      const bool value = i > 0 && i % 2 == 0;
      const bool json = value && Lib().value_type(argv[i]) == SQLITE_TEXT && Lib().value_subtype(argv[i]) == kJsonSubtype;
      shape += json ? "json(?" : "?";
      shape += std::to_string(i + 1);
      if (json) shape += ")";
    }
    shape += ")";
    sqlite3_stmt* stmt = nullptr;
    bool kept = false;
    if (auto it = kept_.find(shape); it != kept_.end()) {
      stmt = it->second;
      kept = true;
    } else {
      const std::string sql = "SELECT " + shape;
      if (int rc = Lib().prepare_v2(own_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr); rc != SQLITE_OK) {
        Fail(ctx, rc);
        return;
      }
      if (kept_.size() < kKeptShapes) {
        kept_.emplace(shape, stmt);
        kept = true;
      }
    }
    int rc = SQLITE_OK;
    for (int i = 0; i < argc && rc == SQLITE_OK; ++i) rc = Lib().bind_value(stmt, i + 1, argv[i]);
    if (rc == SQLITE_OK) rc = Lib().step(stmt);
    if (rc == SQLITE_ROW) {
      sqlite3_value* out = Lib().column_value(stmt, 0);
      Lib().result_value(ctx, out);
      if (Lib().value_type(out) == SQLITE_TEXT) Lib().result_subtype(ctx, kJsonSubtype);
    } else {
      Fail(ctx, rc);
    }
    if (kept) {
      Lib().reset(stmt);
      Lib().clear_bindings(stmt);
    } else {
      Lib().finalize(stmt);
    }
  }

 private:
  bool Open(sqlite3_context* ctx) {
    sqlite3* db = nullptr;
    int rc = Lib().open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
      Lib().close_v2(db);
      if ((rc & 0xff) == SQLITE_NOMEM) {
        Lib().result_error_nomem(ctx);
      } else {
        Lib().result_error(ctx, (std::string("json: ") + Lib().errstr(rc)).c_str(), -1);
      }
      return false;
    }
    // Values no longer than the client's connection makes.
    Lib().limit(db, SQLITE_LIMIT_LENGTH, Lib().limit(client_, SQLITE_LIMIT_LENGTH, -1));
    Lib().db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    own_ = db;
    return true;
  }

  void Fail(sqlite3_context* ctx, int rc) {
    switch (rc & 0xff) {
      case SQLITE_NOMEM:
        Lib().result_error_nomem(ctx);
        return;
      case SQLITE_TOOBIG:
        Lib().result_error_toobig(ctx);
        return;
      default:
        Lib().result_error(ctx, Lib().errmsg(own_), -1);
    }
  }

  sqlite3* const client_;
  sqlite3* own_ = nullptr;
  std::map<std::string, sqlite3_stmt*> kept_;
};

struct Bounded {
  const char* name;
  std::shared_ptr<EngineJson> engine;
};

void BoundedCall(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* f = static_cast<Bounded*>(Lib().user_data(ctx));
  for (int i = 1; i < argc; i += 2) {
    if (Lib().value_type(argv[i]) != SQLITE_TEXT) continue;
    const char* text = reinterpret_cast<const char*>(Lib().value_text(argv[i]));
    if (text == nullptr) {
      Lib().result_error_nomem(ctx);
      return;
    }
    const std::size_t n = JsonPathComponents(std::string_view(text, static_cast<std::size_t>(Lib().value_bytes(argv[i]))));
    if (n > kMaxJsonPathComponents) {
      Lib().result_error(ctx, JsonPathTooLongMessage(n).c_str(), -1);
      return;
    }
  }
  f->engine->Call(ctx, f->name, argc, argv);
}

void DeleteBounded(void* p) { delete static_cast<Bounded*>(p); }

}  // namespace

std::size_t JsonPathComponents(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '[') {
      ++n;
    } else if (c == '.') {
      ++n;
      // A quoted key holds any character up to its closing quote.
      if (i + 1 < path.size() && path[i + 1] == '"') {
        const std::size_t close = path.find('"', i + 2);
        if (close == std::string_view::npos) break;
        i = close;
      }
    }
  }
  return n;
}

std::string JsonPathTooLongMessage(std::size_t components) {
  return "json path has " + std::to_string(components) + " components, more than the limit of " +
         std::to_string(kMaxJsonPathComponents);
}

Error BoundJsonPaths(sqlite3* db) {
  auto engine = std::make_shared<EngineJson>(db);
  for (const char* name : {"json_set", "json_insert"}) {
    auto* f = new Bounded{name, engine};
    int rc = Lib().create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, f, BoundedCall, nullptr,
                                      nullptr, DeleteBounded);
    if (rc != SQLITE_OK) return Error(std::string("bounding the function ") + name + ": " + Lib().errstr(rc));
  }
  return Error();
}

}  // namespace kelvrin::sqldb
