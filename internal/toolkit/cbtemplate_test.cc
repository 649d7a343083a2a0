/*
 * Tests the endpoint-template command. Adapter texts are compared with the embedded assets and
 * their shared pieces. Each test runs the command through RunToolkit and checks its status, output
 * and message. Flag normalisation and refusal are checked through --json output. File writing is
 * checked for content and for modes after the umask. Other cases cover refusal of existing
 * folders, absent parents and paths another user can change (root only), and dry-run leaving the
 * disk untouched.
 */
#include "internal/toolkit/cbtemplate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/toolkit/toolkit_testing.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;
using kelvrin::testing::FileExists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;

// Factory handed to RunToolkit: a command list holding only endpoint-template, bound to the flags
// RunToolkit supplies.
std::vector<std::unique_ptr<command::Command>> templateCmd(cmdcore::rootFlags& f) {
  std::vector<std::unique_ptr<command::Command>> v;
  v.push_back(newNovelCallbacksEndpointTemplateCmd(f));
  return v;
}

// Returns the permission and special bits. A failed stat gives 0, which fails every comparison
// against the non-zero expected modes below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CallbackAdapters, Texts) {
  std::string generic = callbackTemplateGeneric("TX");
  EXPECT_EQ(generic, assets::HandlerCjs());
  // The second comment line names the recipe.
  size_t second = generic.find('\n') + 1;
  // Takes the text between the first and second newline. The recipe name must appear there.
  EXPECT_NE(generic.substr(second, generic.find('\n', second) - second).find(kCallbackRecipe), std::string::npos);

  // Every adapter shares the same notes and settings, so the standalone one
  // cannot drift from the others; the framework adapters open the wallet as
  // they load, the standalone one once its port is bound.
  for (const std::string& text : {generic, callbackTemplateExpress("TX"), callbackTemplateFastify("TX"),
                                  callbackTemplateNext("TX")}) {
    EXPECT_NE(text.find(assets::CallbackAdapterPreamble()), std::string::npos);
    EXPECT_NE(text.find(assets::CallbackAdapterSetup()), std::string::npos);
    // The wallet piece is expected in the three assembled adapters and absent from the standalone
    // one, which is the only text equal to generic.
    EXPECT_EQ(text.find(assets::CallbackAdapterWallet()) != std::string::npos, text != generic);
  }
  EXPECT_EQ(callbackTemplateExpress("TX").rfind("// Express adapter: deployment validation required.\n", 0), 0u);
  EXPECT_EQ(callbackTemplateFastify("TX").rfind("// Fastify adapter: deployment validation required.\n", 0), 0u);
  std::string next = callbackTemplateNext("TX");
  EXPECT_EQ(next.rfind("// Next App Router JS adapter, NOT certified for serverless hosts.\n", 0), 0u);
  EXPECT_NE(next.find("import kelvrinCore from './kelvrin-callback-core/core.cjs';"), std::string::npos);
  EXPECT_EQ(next.find("require("), std::string::npos);
  // Exactly four framework names; a new one must be added to the table and to these checks.
  EXPECT_EQ(callbackTemplates().size(), 4u);
}

TEST(EndpointTemplate, FlagChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string framework;  // when status is 0
  };
  // Status 0 is success, and 2 is a usage error. The cases show the name being lowercased but not
  // trimmed, and the dedupe field being both trimmed and uppercased.
  const Case cases[] = {
      {{"endpoint-template"}, 0, "generic"},
      {{"endpoint-template", "--framework", "Express"}, 0, "express"},
      {{"endpoint-template", "--framework", "NEXT", "--dedupe-field", "  tx "}, 0, "next"},
      {{"endpoint-template", "--framework", " express"}, 2, ""},
      {{"endpoint-template", "--framework", "koa"}, 2, ""},
      {{"endpoint-template", "--dedupe-field", "REF"}, 2, ""},
      {{"endpoint-template", "--dedupe-field", ""}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // --json makes success output parseable as a single JSON document.
    args.push_back("--json");
    auto r = RunToolkit(templateCmd, args);
    ASSERT_EQ(r.status, c.status) << args[1] << ": " << r.message;
    if (c.status != 0) {
      // A refused flag must print nothing on standard output.
      EXPECT_EQ(r.out, "");
      continue;
    }
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["framework"], c.framework);
    EXPECT_EQ(doc["dedupe_field"], "TX");
    EXPECT_EQ(doc["recipe"], "iframe-node-sqlite-v1");
    EXPECT_EQ(doc["production_approved"], false);
    EXPECT_EQ(doc["snippet"], doc["text"]);
    EXPECT_EQ(doc["env"].size(), 7u);
    EXPECT_EQ(doc["env"][0], "KELVRIN_APP_SECRET");
    // No --output-dir was given, so no file key may appear.
    EXPECT_FALSE(doc.contains("file"));
  }
  auto r = RunToolkit(templateCmd, {"endpoint-template", "--framework", "koa"});
  EXPECT_EQ(r.message, "--framework must be one of: express, fastify, next, generic");
  r = RunToolkit(templateCmd, {"endpoint-template", "--dedupe-field", "uid"});
  EXPECT_EQ(r.message, "the reviewed recipe requires TX; custom deduplication fields are unsupported");
}

TEST(EndpointTemplate, WritesNewDirectory) {
  TempDir tmp;
  for (const char* fw : {"generic", "express", "fastify", "next"}) {
    std::string dir = tmp.Join(std::string("out-") + fw);
    auto r = RunToolkit(templateCmd, {"endpoint-template", "--framework", fw, "--output-dir", dir});
    ASSERT_EQ(r.status, 0) << fw << ": " << r.message;
    std::string adapterName = std::string(fw) == "next" ? "route.js" : "handler.cjs";
    std::string adapterPath = dir + "/" + adapterName;
    // Text mode prints the adapter only, also when it wrote files.
    EXPECT_EQ(r.out, ReadFile(adapterPath) + "\n") << fw;
    EXPECT_EQ(ReadFile(dir + "/kelvrin-callback-core/core.cjs"), assets::CoreCjs());
    EXPECT_EQ(ReadFile(dir + "/kelvrin-callback-core/sqlite-wallet.cjs"), assets::SqliteWalletCjs());
    EXPECT_FALSE(FileExists(dir + "/" + (adapterName == "route.js" ? "handler.cjs" : "route.js")));
    // umask can only be read by setting it, so it is set to 0 and at once restored to the value
    // read.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(modeOf(dir), 0755 & ~mask);
    EXPECT_EQ(modeOf(dir + "/kelvrin-callback-core"), 0755 & ~mask);
    EXPECT_EQ(modeOf(adapterPath), 0644 & ~mask);
    EXPECT_EQ(modeOf(dir + "/kelvrin-callback-core/core.cjs"), 0644 & ~mask);
  }
  EXPECT_EQ(ReadFile(tmp.Join("out-generic/handler.cjs")), assets::HandlerCjs());

  // The reported path is the joined, cleaned one.
  auto r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", tmp.Join("j/") + "../j2/", "--json"});
  EXPECT_EQ(r.status, 1) << "j does not exist, so j/../j2 cannot be made";
  // "./k/" is joined and cleaned, so the reported file is tmp/k/handler.cjs.
  r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", tmp.Join("./k/"), "--json"});
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(nlohmann::json::parse(r.out)["file"], tmp.Join("k/handler.cjs"));
}

TEST(EndpointTemplate, RefusesExistingOrOrphanDirectory) {
  TempDir tmp;
  std::string existing = tmp.Join("there");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  auto r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", existing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.message.rfind("create a new output directory: ", 0), 0u) << r.message;
  // The exact wording: the command's wrapper, then "mkdir", the path as given, and the reason.
  EXPECT_EQ(r.message, "create a new output directory: mkdir " + existing + ": file exists");
  EXPECT_FALSE(FileExists(existing + "/handler.cjs"));

  r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", tmp.Join("no/parent")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "create a new output directory: mkdir " + tmp.Join("no/parent") + ": no such file or directory");
  // An absent parent is never created along the way.
  EXPECT_FALSE(FileExists(tmp.Join("no")));
}

// Root's output folder on a way another user can change (in a folder of
// theirs, or through their link into a folder of root's) is not made.
TEST(EndpointTemplate, RefusesAWayAnotherUserCanChange) {
  // Handing folders to nobody and acting as nobody both need root, so other users skip.
  if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
  TempDir tmp;
  // The temp folder is opened to 0755 so nobody can reach theirs to plant the link.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string theirs = tmp.Join("theirs"), roots = tmp.Join("roots");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
  // A root-only folder that a link from nobody's folder points into.
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  // The link is made as nobody, so the way into roots runs through a folder nobody controls.
  ASSERT_TRUE(kelvrin::testing::AsNobody([&] { return symlink(roots.c_str(), (theirs + "/to-roots").c_str()) == 0; }));
  for (const std::string& out : {theirs + "/out", theirs + "/to-roots/out"}) {
    auto r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", out});
    EXPECT_EQ(r.status, 1) << out;
    // Both the direct path and the path through the link are refused with a message naming theirs,
    // the first folder another user owns.
    EXPECT_NE(r.message.find("the folder " + theirs + " is owned by nobody, not by this user or root"),
              std::string::npos)
        << r.message;
    EXPECT_FALSE(FileExists(out));
    // Nothing may appear in root's folder through the link.
    EXPECT_FALSE(FileExists(roots + "/out"));
  }
}

TEST(EndpointTemplate, DryRunWritesNothing) {
  TempDir tmp;
  std::string dir = tmp.Join("dry");
  // Dry-run still succeeds and prints the payload, but adds no file key and creates no folder.
  auto r = RunToolkit(templateCmd, {"endpoint-template", "--output-dir", dir, "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_FALSE(nlohmann::json::parse(r.out).contains("file"));
  EXPECT_FALSE(FileExists(dir));
}

}  // namespace
}  // namespace kelvrin::toolkit
