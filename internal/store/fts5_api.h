// The full-text engine's interface for tokenizers and auxiliary functions,
// as far as the store uses it (its header is not installed with the
// library's).
#pragma once

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace kelvrin::store {

struct Fts5Tokenizer;
struct fts5_tokenizer {
  int (*xCreate)(void*, const char** azArg, int nArg, Fts5Tokenizer** ppOut);
  void (*xDelete)(Fts5Tokenizer*);
  int (*xTokenize)(Fts5Tokenizer*, void* pCtx, int flags, const char* pText, int nText,
                   int (*xToken)(void* pCtx, int tflags, const char* pToken, int nToken, int iStart, int iEnd));
};
struct Fts5ExtensionApi;
struct Fts5Context;
using fts5_extension_function = void (*)(const Fts5ExtensionApi* pApi, Fts5Context* pFts, sqlite3_context* pCtx,
                                         int nVal, sqlite3_value** apVal);
struct fts5_api {
  int iVersion;
  int (*xCreateTokenizer)(fts5_api* pApi, const char* zName, void* pContext, fts5_tokenizer* pTokenizer,
                          void (*xDestroy)(void*));
  int (*xFindTokenizer)(fts5_api* pApi, const char* zName, void** ppContext, fts5_tokenizer* pTokenizer);
  int (*xCreateFunction)(fts5_api* pApi, const char* zName, void* pContext, fts5_extension_function xFunction,
                         void (*xDestroy)(void*));
};

// The full-text engine of `db`, or null when the library has none.
fts5_api* Fts5Api(sqlite3* db);

}  // namespace kelvrin::store
