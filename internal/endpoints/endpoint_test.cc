// The endpoint table and the commands built from it: shape, help texts,
// annotations and flags. Behaviour is tested on the built program
// (tests/endpoints).
#include "internal/endpoints/endpoint.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::endpoints {

namespace {

// std::set::insert returns false for an identifier already seen, so any two rows in any area
// sharing an identifier fail here; each row also goes through the full consistency check.
TEST(EndpointTable, RowsAreConsistent) {
  std::set<std::string> ids;
  for (const EndpointDef& def : endpointTable()) {
    EXPECT_TRUE(ids.insert(endpointID(def)).second) << "duplicate identifier " << endpointID(def);
    testing::ExpectEndpointRowConsistent(def);
  }
}

// A group name alone or an unknown command name is not an identifier and must give nullptr.
TEST(EndpointTable, FindsRowsByIdentifier) {
  const EndpointDef* def = findEndpoint("rewards.claim");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->path, "/v1/client/claim/{rewardType}/reward/{rewardId}");
  EXPECT_EQ(findEndpoint("rewards.nope"), nullptr);
  EXPECT_EQ(findEndpoint("rewards"), nullptr);
}

TEST(EndpointTable, WireNames) {
  struct Case {
    EndpointFlag flag;
    std::string want;
  };
  // Path flags expect camelCase, while query and body flags expect snake_case. An explicit .wire
  // overrides either, whatever the destination. kUserIdFlag expects its header name.
  const Case cases[] = {
      {{.name = "reward-type", .dest = EndpointDest::kPath}, "rewardType"},
      {{.name = "workspace-uuid", .dest = EndpointDest::kPath}, "workspaceUuid"},
      {{.name = "publisher-user-id", .dest = EndpointDest::kQuery}, "publisher_user_id"},
      {{.name = "color-scheme", .dest = EndpointDest::kBody}, "color_scheme"},
      {{.name = "start-date", .dest = EndpointDest::kQuery, .wire = "startDate"}, "startDate"},
      {{.name = "ad-id", .dest = EndpointDest::kBody, .wire = "maid"}, "maid"},
      {kUserIdFlag, "X-User-Id"},
  };
  // The flag name is streamed so that a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(endpointWireName(c.flag), c.want) << c.flag.name;
}

TEST(EndpointTable, ExampleSamples) {
  constexpr EndpointFlag kFlags[] = {
      kUserIdFlag,
      {.name = "name", .dest = EndpointDest::kBody, .required = true},
      {.name = "url", .dest = EndpointDest::kBody, .required = true},
      {.name = "action", .dest = EndpointDest::kQuery, .required = true},
      {.name = "optional", .dest = EndpointDest::kQuery},
      kBodyJSONFlag,
      kStdinFlag,
  };
  EndpointDef def{.group = "gdpr",
                  .use = "download-file <filename> <hash>",
                  .short_help = "x",
                  .method = "POST",
                  .path = "/x/{filename}/{hash}",
                  .tier = "client",
                  .flow = EndpointFlow::kMutation,
                  .flags = kFlags};
  // Positionals from `use` come first, then --user-id and the required body and query flags in row
  // order. The optional query flag, kBodyJSONFlag and kStdinFlag are left out of the sample.
  EXPECT_EQ(endpointExample(def),
            "  kelvrin gdpr download-file example-resource example-value --user-id "
            "550e8400-e29b-41d4-a716-446655440000 --name example-resource --url "
            "https://example.com/resource --action example-value");
  // With no group and no flags, the example reduces to the program name and `use`.
  def.group = "";
  def.use = "publisher-offers";
  def.flags = {};
  EXPECT_EQ(endpointExample(def), "  kelvrin publisher-offers");
  // An explicit example is returned unchanged instead of being generated.
  def.example = "  kelvrin own example";
  EXPECT_EQ(endpointExample(def), "  kelvrin own example");
}

TEST(EndpointCommand, ConstructionFromARow) {
  constexpr EndpointFlag kFlags[] = {
      kUserIdFlag,
      {.name = "limit", .kind = EndpointFlagKind::kInteger, .usage = "Max results", .dest = EndpointDest::kQuery},
      {.name = "per-page",
       .kind = EndpointFlagKind::kInteger,
       .usage = "Per page",
       .dest = EndpointDest::kQuery,
       .default_int = 100},
      {.name = "verbose", .kind = EndpointFlagKind::kSwitch, .usage = "More", .dest = EndpointDest::kQuery},
  };
  EndpointDef def{.group = "offers",
                  .use = "get <offerId>",
                  .short_help = "Get one offer",
                  .method = "GET",
                  .path = "/v1/client/offers/{offerId}",
                  .tier = "client",
                  .flow = EndpointFlow::kRead,
                  .flags = kFlags,
                  .long_help = "Longer text"};
  cmdcore::rootFlags flags;
  auto cmd = newEndpointCmd(def, flags);
  EXPECT_EQ(cmd->use, "get <offerId>");
  EXPECT_EQ(cmd->short_help, "Get one offer");
  EXPECT_EQ(cmd->long_help, "Longer text");
  EXPECT_FALSE(cmd->hidden);
  EXPECT_TRUE(cmd->aliases.empty());
  // Even though `use` names <offerId>, the built command is expected to carry no args validator.
  EXPECT_FALSE(static_cast<bool>(cmd->args));
  EXPECT_TRUE(cmd->Runnable());
  // The identifier is the group plus the first word of `use`, and a GET row is marked read-only.
  std::map<std::string, std::string> want = {{"cli:endpoint", "offers.get"},
                                             {"cli:method", "GET"},
                                             {"cli:path", "/v1/client/offers/{offerId}"},
                                             {"mcp:read-only", "true"}};
  EXPECT_EQ(cmd->annotations, want);

  const auto& fl = cmd->Flags().flags();
  // Flags are declared in row order; kUserIdFlag brings its own usage text.
  ASSERT_EQ(fl.size(), 4u);
  EXPECT_EQ(fl[0]->name(), "user-id");
  EXPECT_EQ(fl[0]->type(), "string");
  EXPECT_EQ(fl[0]->usage(), "Publisher user ID");
  EXPECT_EQ(fl[1]->type(), "int");
  // An integer flag without default_int shows "0"; with default_int 100 it shows "100", yet it
  // still counts as unchanged.
  EXPECT_EQ(fl[1]->default_text(), "0");
  EXPECT_EQ(fl[2]->default_text(), "100");
  EXPECT_FALSE(fl[2]->changed());
  EXPECT_EQ(fl[3]->type(), "bool");
  for (const auto* f : fl) {
    EXPECT_EQ(f->shorthand(), 0);
    EXPECT_TRUE(f->annotations.empty()) << f->name();  // nothing marked required
  }

  // The same row rebuilt as a DELETE loses the read-only mark, and cli:method follows the row.
  def.method = "DELETE";
  def.flow = EndpointFlow::kDelete;
  auto del = newEndpointCmd(def, flags);
  EXPECT_EQ(del->annotations.count("mcp:read-only"), 0u);
  EXPECT_EQ(del->annotations.at("cli:method"), "DELETE");
}

TEST(EndpointCommand, EffectfulGetsAreNotReadOnly) {
  cmdcore::rootFlags flags;
  std::set<std::string> effectful;
  for (const EndpointDef& def : endpointTable()) {
    if (def.effectful) effectful.insert(endpointID(def));
    auto cmd = newEndpointCmd(def, flags);
    // A GET row is read-only unless it is effectful.
    bool readOnly = def.method == "GET" && !def.effectful;
    EXPECT_EQ(cmd->annotations.count("mcp:read-only"), readOnly ? 1u : 0u) << endpointID(def);
  }
  // Marking any other row effectful, or unmarking one of these two, changes this set and fails the
  // test.
  EXPECT_EQ(effectful, (std::set<std::string>{"surveys.open-click", "users.unsubscribe-notifications"}));
}

TEST(EndpointCommand, GroupCommand) {
  cmdcore::rootFlags flags;
  auto group = newEndpointGroupCmd("offers", "Offers", flags);
  EXPECT_EQ(group->use, "offers");
  EXPECT_EQ(group->short_help, "Offers");
  EXPECT_TRUE(group->hidden);
  // The group is hidden but still runnable, and it carries only the read-only annotation.
  EXPECT_TRUE(group->Runnable());
  std::map<std::string, std::string> want = {{"mcp:read-only", "true"}};
  EXPECT_EQ(group->annotations, want);
}

}  // namespace
}  // namespace kelvrin::endpoints
