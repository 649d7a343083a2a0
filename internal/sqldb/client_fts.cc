#include "internal/sqldb/client_fts.h"

#include <memory>
#include <utility>

#include "internal/sqldb/fts5_api.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

thread_local int64_t t_terms = 0;
thread_local bool t_refused = false;
// A tokenizer that calls another (porter calls the one it stems for) is
// counted once.
thread_local bool t_inside = false;

struct CountingKind {
  fts5_tokenizer inner;
  void* inner_context;
};
struct CountingInstance {
  const CountingKind* kind;
  Fts5Tokenizer* inner;
};

int CreateCounting(void* context, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* kind = static_cast<const CountingKind*>(context);
  Fts5Tokenizer* inner = nullptr;
  int rc = kind->inner.xCreate(kind->inner_context, args, nargs, &inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new CountingInstance{kind, inner});
  return SQLITE_OK;
}

void DeleteCounting(Fts5Tokenizer* p) {
  auto* instance = reinterpret_cast<CountingInstance*>(p);
  instance->kind->inner.xDelete(instance->inner);
  delete instance;
}

int TokenizeCounting(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n,
                     int (*token)(void*, int, const char*, int, int, int)) {
  auto* instance = reinterpret_cast<CountingInstance*>(p);
  const bool outer = !t_inside;
  if (outer && (flags & FTS5_TOKENIZE_QUERY) != 0 && ++t_terms > kMaxQueryTermsPerStep) {
    t_refused = true;
    return SQLITE_ERROR;
  }
  t_inside = true;
  int rc = instance->kind->inner.xTokenize(instance->inner, ctx, flags, text, n, token);
  if (outer) t_inside = false;
  return rc;
}

void DeleteCountingKind(void* p) { delete static_cast<CountingKind*>(p); }

}  // namespace

std::string QueryTermsMessage() {
  return "full-text queries read more than " + std::to_string(kMaxQueryTermsPerStep) + " terms in one step";
}

void StartQueryTermCount() {
  t_terms = 0;
  t_inside = false;
}

bool TakeQueryTermRefusal() { return std::exchange(t_refused, false); }

Error CountQueryTerms(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Error();
  static fts5_tokenizer counting = {CreateCounting, DeleteCounting, TokenizeCounting};
  for (const char* name : {"unicode61", "ascii", "porter", "trigram"}) {
    auto kind = std::make_unique<CountingKind>(CountingKind{{}, nullptr});
    if (api->xFindTokenizer(api, name, &kind->inner_context, &kind->inner) != SQLITE_OK) continue;
    int rc = api->xCreateTokenizer(api, name, kind.get(), &counting, DeleteCountingKind);
    if (rc != SQLITE_OK) return Error(std::string("counting the terms of the tokenizer ") + name + ": " + (**Sqlite()).errstr(rc));
    kind.release();
  }
  return Error();
}

}  // namespace kelvrin::sqldb
