// `callbacks endpoint-template`: a callback receiver for one web framework,
// printed on standard output and, on request, written into a new directory
// beside the reviewed callback runtime (the handler core and the SQLite
// wallet). The runtime files and the standalone adapter are embedded assets
// written byte for byte; the other adapters are assembled from embedded
// pieces.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"

// Embedded texts (assets/callback/).
namespace kelvrin::toolkit::assets {
std::string_view CoreCjs();          // core.cjs: the handler core
std::string_view SqliteWalletCjs();  // sqlite-wallet.cjs: the durable wallet
std::string_view HandlerCjs();       // handler.cjs: the standalone (generic) adapter
// Pieces of the express, fastify and next adapters.
std::string_view CallbackAdapterPreamble();  // opening comments
std::string_view CallbackAdapterSetup();     // the settings from the environment
std::string_view CallbackAdapterWallet();    // handler and wallet, opened at load
std::string_view CallbackAdapterExpress();
std::string_view CallbackAdapterFastify();
std::string_view CallbackAdapterNext();
}  // namespace kelvrin::toolkit::assets

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// The recipe that is verified locally (the generic adapter).
inline constexpr std::string_view kCallbackRecipe = "iframe-node-sqlite-v1";
// The directory, inside the output directory, that holds the runtime files.
inline constexpr std::string_view kCallbackCoreDir = "kelvrin-callback-core";

// Adapter texts; the argument is the deduplication field ("TX"), unused.
std::string callbackTemplateExpress(std::string_view dedupeField);
std::string callbackTemplateFastify(std::string_view dedupeField);
std::string callbackTemplateNext(std::string_view dedupeField);
std::string callbackTemplateGeneric(std::string_view dedupeField);

// Framework name (express, fastify, next, generic) to its adapter builder.
using callbackTemplateFunc = std::function<std::string(std::string_view)>;
const std::map<std::string, callbackTemplateFunc, std::less<>>& callbackTemplates();

// Creates `outputDir` (mode 0755; it must not exist, its parent must), the
// runtime directory in it with core.cjs and sqlite-wallet.cjs (0644), and the
// adapter file (route.js for next, handler.cjs otherwise; 0644). Returns the
// adapter file's path. An existing directory is never written into; after a
// later failure what was created stays.
Result<std::string> materializeCallback(const std::string& outputDir, std::string_view framework,
                                        std::string_view adapterText);

std::unique_ptr<command::Command> newNovelCallbacksEndpointTemplateCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
