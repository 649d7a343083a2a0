/*
 * Puts a front of ours in front of the full-text engine's built-in tokenizers.
 * PutInFrontOfTokenizers looks up each named tokenizer, copies the front with that tokenizer's
 * methods and context, and registers the copy under the same name. The engine then makes instances
 * through CreateFront, which pairs the inner instance with its front, tokenizes through
 * TokenizeFront into the front's tokenize, and frees them through DeleteFront. DeleteFrontKind
 * frees a registered copy.
 */
#include "internal/sqldb/fts5_api.h"

#include <memory>
#include <string>

#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// One tokenizer made of a front: the front's kind and the instance of the
// tokenizer it stands in front of.
struct FrontInstance {
  const TokenizerFront* front;
  Fts5Tokenizer* inner;
};

int CreateFront(void* context, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* front = static_cast<const TokenizerFront*>(context);
  Fts5Tokenizer* inner = nullptr;
  int rc = front->inner.xCreate(front->inner_context, args, nargs, &inner);
  // On failure nothing has been allocated, and the inner code is returned as is.
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new FrontInstance{front, inner});
  return SQLITE_OK;
}

void DeleteFront(Fts5Tokenizer* p) {
  auto* instance = reinterpret_cast<FrontInstance*>(p);
  instance->front->inner.xDelete(instance->inner);
  delete instance;
}

int TokenizeFront(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n, TokenSink token) {
  auto* instance = reinterpret_cast<FrontInstance*>(p);
  return instance->front->tokenize(*instance->front, instance->inner, ctx, flags, text, n, token);
}

void DeleteFrontKind(void* p) { delete static_cast<TokenizerFront*>(p); }

}  // namespace

fts5_api* Fts5Api(sqlite3* db) {
  const SqliteApi& L = Lib();
  sqlite3_stmt* stmt = nullptr;
  // Asking fts5() for a pointer bound as "fts5_api_ptr" is how the engine hands out its interface;
  // without the engine the prepare fails and null is returned.
  if (L.prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  fts5_api* api = nullptr;
  L.bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  L.step(stmt);
  L.finalize(stmt);
  return api;
}

Error PutInFrontOfTokenizers(sqlite3* db, const TokenizerFront& front, const char* what) {
  fts5_api* api = Fts5Api(db);
  // No full-text engine means nothing to front, which is not an error.
  if (api == nullptr) return Error();
  static fts5_tokenizer fronted = {CreateFront, DeleteFront, TokenizeFront};
  for (const char* name : {"unicode61", "ascii", "porter", "trigram"}) {
    auto kind = std::make_unique<TokenizerFront>(front);
    if (api->xFindTokenizer(api, name, &kind->inner_context, &kind->inner) != SQLITE_OK) continue;
    int rc = api->xCreateTokenizer(api, name, kind.get(), &fronted, DeleteFrontKind);
    if (rc != SQLITE_OK) return Error(std::string(what) + " " + name + ": " + Lib().errstr(rc));
    // Released only once registered, when the engine holds the copy and frees it through
    // DeleteFrontKind.
    kind.release();
  }
  return Error();
}

}  // namespace kelvrin::sqldb
