// The callback endpoint template command and the writing of its files.
#include "internal/toolkit/cbtemplate.h"

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/file_place.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::toolkit {

namespace {

// CommonJS loads for the express and fastify adapters. The relative paths only resolve when the
// adapter sits directly in the output directory beside the kCallbackCoreDir folder, which is where
// materializeCallback writes both.
constexpr std::string_view kCoreLoads =
    "'use strict';\n"
    "\n"
    "const { createCallbackHandler } = require('./kelvrin-callback-core/core.cjs');\n"
    "const { SQLiteWallet } = require('./kelvrin-callback-core/sqlite-wallet.cjs');\n";

// An App Router route is an ES module: the CommonJS runtime comes in as the
// default import of each module.
constexpr std::string_view kCoreImports =
    "\n"
    "import kelvrinCore from './kelvrin-callback-core/core.cjs';\n"
    "import kelvrinWallet from './kelvrin-callback-core/sqlite-wallet.cjs';\n"
    "\n"
    "const { createCallbackHandler } = kelvrinCore;\n"
    "const { SQLiteWallet } = kelvrinWallet;\n";

// Joins the pieces in a fixed order: warning line and newline, preamble, loads, setup, wallet,
// then framework body. The loads, which define createCallbackHandler and SQLiteWallet, come before
// the setup and wallet pieces. The tests require the warning line to open the text and each shared
// piece to appear unchanged.
std::string adapter(std::string_view firstLine, std::string_view loads, std::string_view body) {
  std::string out(firstLine);
  out += "\n";
  out += assets::CallbackAdapterPreamble();
  out += loads;
  out += assets::CallbackAdapterSetup();
  out += assets::CallbackAdapterWallet();
  out += body;
  return out;
}

// Adds exactly one separator. For example, "out/" and "handler.cjs" give "out/handler.cjs", and
// "out" gives the same. An empty dir would give "/handler.cjs", but the command only writes files
// when --output-dir is non-empty.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Makes the output folder `path` new (never over anything already there)
// in the folder before it as the trusted walk opened it, and holds it
// open: a way there that another user can change is refused, and what
// goes in it is made relative to it, never by its path again. Its errors
// name `path` as given: "mkdir <path>: <reason>" (the folder before it
// missing too), or the walk's refusal.
Result<trustedfs::Folder> makeOutputDir(const std::string& path) {
  // Trailing slashes are dropped so the last component is the name to create. For example, "a/k/"
  // becomes folder "a" and name "k". follow_last=false keeps that last name from being resolved
  // through a link.
  const std::string trimmed = cliutil::TrimTrailingSlashes(path);
  auto place = trustedfs::FilePlace::Find(trimmed, {.follow_last = false});
  if (!place.ok()) {
    const Error err = place.error();
    // A planted-file refusal is passed on as it stands. Other walk failures are reworded against
    // the parent folder and the path as the user gave it, producing "mkdir <path>: no such file or
    // directory" when the parent is absent.
    if (err.Is(trustedfs::ErrPlantedFile())) return err;
    return trustedfs::Retold(err, cliutil::Dir(trimmed), path, "mkdir");
  }
  // The umask still applies, so the folder ends up 0755 & ~umask. An existing entry fails here,
  // and the message reads "mkdir <path>: file exists".
  auto made = place->folder.MakeSub(place->name, 0755);
  if (!made.ok()) return trustedfs::Retold(made.error(), place->Shown(), path);
  return made;
}

// Writes the new file `name` in `folder` (never an existing one, never
// through a link), with the user's umask as any file made for them.
Error writeNewFile(const trustedfs::Folder& folder, const std::string& name, std::string_view content) {
  auto file = folder.CreateUserFile(name, 0644);
  if (!file.ok()) return file.error();
  // WriteAll returns 0 on success or an errno value, which is turned into text next to the shown
  // file name.
  if (int e = base::WriteAll(file->get(), content); e != 0) {
    return Error::Format("write %s: %s", folder.Shown(name), base::ErrnoText(e));
  }
  // Release takes the descriptor out of its holder so it is closed exactly once, here, and a close
  // failure is returned instead of being lost.
  if (::close(file->Release()) != 0) return Error::Format("close %s: %s", folder.Shown(name), base::ErrnoText(errno));
  return Error();
}

}  // namespace

// The dedupe argument is ignored by every builder; the command has already required it to be "TX".
std::string callbackTemplateExpress(std::string_view) {
  return adapter("// Express adapter: deployment validation required.", kCoreLoads,
                 assets::CallbackAdapterExpress());
}

std::string callbackTemplateFastify(std::string_view) {
  return adapter("// Fastify adapter: deployment validation required.", kCoreLoads,
                 assets::CallbackAdapterFastify());
}

// Uses ES imports rather than require, because the route is loaded as a module. The tests check
// that no "require(" appears.
std::string callbackTemplateNext(std::string_view) {
  return adapter("// Next App Router JS adapter, NOT certified for serverless hosts.", kCoreImports,
                 assets::CallbackAdapterNext());
}

// The standalone adapter is returned byte for byte, with no warning line and no wallet piece.
std::string callbackTemplateGeneric(std::string_view) { return std::string(assets::HandlerCjs()); }

// std::less<> lets find take a string_view without building a std::string. The table is built
// once, on first call, and has exactly four entries.
const std::map<std::string, callbackTemplateFunc, std::less<>>& callbackTemplates() {
  static const std::map<std::string, callbackTemplateFunc, std::less<>> table = {
      {"express", callbackTemplateExpress},
      {"fastify", callbackTemplateFastify},
      {"next", callbackTemplateNext},
      {"generic", callbackTemplateGeneric},
  };
  return table;
}

// Creates items in order: output folder, runtime folder, the two runtime files, then the adapter.
// Everything goes through the open folder handles, never by path. The returned path is rebuilt
// from outputDir and cleaned, so "tmp/./k/" reports "tmp/k/handler.cjs".
Result<std::string> materializeCallback(const std::string& outputDir, std::string_view framework,
                                        std::string_view adapterText) {
  auto out = makeOutputDir(outputDir);
  if (!out.ok()) return Error::Wrap("create a new output directory", out.error());
  auto core = out->MakeSub(std::string(kCallbackCoreDir), 0755);
  if (!core.ok()) return core.error();
  if (Error err = writeNewFile(*core, "core.cjs", assets::CoreCjs())) return err;
  if (Error err = writeNewFile(*core, "sqlite-wallet.cjs", assets::SqliteWalletCjs())) return err;
  const char* adapter_name = framework == "next" ? "route.js" : "handler.cjs";
  if (Error err = writeNewFile(*out, adapter_name, adapterText)) return err;
  return cliutil::CleanPath(joinPath(outputDir, adapter_name));
}

std::unique_ptr<command::Command> newNovelCallbacksEndpointTemplateCmd(cmdcore::rootFlags& flags) {
  struct Options {
    std::string framework;
    std::string dedupeField;
    std::string outputDir;
  };
  // The flag bindings write into these fields, and the run closure reads them later. The
  // shared_ptr keeps them alive for as long as the closure exists.
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<command::Command>("endpoint-template");
  cmd->short_help = "Generate a callback adapter backed by the reviewed durable runtime";
  cmd->long_help =
      "Materializes callback-core plus a framework adapter. Only the standalone Node/persistent SQLite "
      "recipe is locally verified. A publisher must review account mapping, currency bounds, runtime "
      "secrets and deployment before production use. Live registration is disabled pending a verified "
      "platform capability contract.";
  cmd->example = "  kelvrin callbacks endpoint-template --framework generic --output-dir ./kelvrin-callback";
  cmd->annotations["mcp:read-only"] = "false";
  cmd->Flags().StringVar(&opts->framework, "framework", "generic",
                         "generic (certified local recipe), express, fastify, next (host validation required)");
  cmd->Flags().StringVar(&opts->dedupeField, "dedupe-field", "TX", "Transaction field; reviewed recipe requires TX");
  cmd->Flags().StringVar(&opts->outputDir, "output-dir", "",
                         "Create a new directory containing the adapter and bundled runtime");
  // Only a pointer to the root flags is kept, so the flags must outlive the command.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, opts](command::Command& c, const std::vector<std::string>&) -> Error {
    // The name is lowercased but not trimmed. "Express" and "NEXT" are found; " express" is
    // refused with a usage error.
    std::string framework = strings::ToLower(opts->framework);
    auto it = callbackTemplates().find(framework);
    if (it == callbackTemplates().end()) {
      return cmdcore::usageErr(Error("--framework must be one of: express, fastify, next, generic"));
    }
    // The dedupe value is trimmed, then ASCII letters a–z are shifted up by 32 to uppercase. For
    // example, "  tx " becomes "TX". An empty string or "REF" stays unequal to "TX" and is
    // refused.
    std::string dedupe = std::string(strings::TrimSpace(opts->dedupeField));
    for (char& ch : dedupe) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (dedupe != "TX") {
      return cmdcore::usageErr(Error("the reviewed recipe requires TX; custom deduplication fields are unsupported"));
    }
    std::string text = it->second(dedupe);
    // "snippet" and "text" carry the same adapter. Text mode prints only "text", while --json
    // prints every key. production_approved is always false.
    helperPayload p = {
        {"framework", framework},
        {"dedupe_field", "TX"},
        {"snippet", text},
        {"text", text},
        {"recipe", std::string(kCallbackRecipe)},
        {"production_approved", false},
        {"env", nlohmann::json::array(
                    {"KELVRIN_APP_SECRET", "PUBLIC_BASE_URL", "KELVRIN_APP_ID", "KELVRIN_ENVIRONMENT", "KELVRIN_WALLET_DB",
                     "KELVRIN_CURRENCY_SCALE", "KELVRIN_MAX_REWARD_MINOR"})},
        {"next",
         "Review account mapping and wallet policy, provision runtime secrets directly, validate staging "
         "using the dashboard callback tester. Use --output-dir to copy the bundled runtime. Do not deploy "
         "this SQLite adapter to serverless/ephemeral storage."},
    };
    // With no --output-dir, or with --dry-run, nothing is written and no "file" key is added.
    if (!opts->outputDir.empty() && !fp->dryRun) {
      auto file = materializeCallback(opts->outputDir, framework, text);
      if (!file) return file.error();
      p["file"] = *file;
    }
    // Nothing is printed when writing failed, since the error returns first.
    return emitHelper(c, *fp, p);
  };
  return cmd;
}

}  // namespace kelvrin::toolkit
