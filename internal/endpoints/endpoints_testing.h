// Test helper: compares an endpoint group as the command tree holds it with
// the expected commands (texts, method, path, tier, flags with where they
// travel, Example). Used by the group tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/command/command.h"
#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints::testing {

inline constexpr char kSampleID[] = "550e8400-e29b-41d4-a716-446655440000";

struct WantCmd {
  std::string use;
  std::string short_help;
  std::string method;
  std::string path;
  std::string tier;
  // One entry per flag, in order: "name kind dest wire" and " req" when
  // the run function requires it, e.g. "user-id text header X-User-Id req".
  std::vector<std::string> flags;
  std::string example;  // the whole Example text
};

// The description of a row's flag, in the form of WantCmd::flags.
inline std::string DescribeFlag(const EndpointFlag& f) {
  static const char* const kKinds[] = {"text", "int", "switch"};
  static const char* const kDests[] = {"header", "path", "query", "body", "whole-body", "stdin", "local"};
  std::string out =
      std::string(f.name) + " " + kKinds[static_cast<int>(f.kind)] + " " + kDests[static_cast<int>(f.dest)];
  if (f.dest != EndpointDest::kWholeBody && f.dest != EndpointDest::kStdin) out += " " + endpointWireName(f);
  if (f.required) out += " req";
  return out;
}

// Checks one endpoint row: method and flow agree, flags stand in their
// order, and the path's placeholders are exactly the positional and path
// values.
inline void ExpectEndpointRowConsistent(const EndpointDef& def) {
  SCOPED_TRACE(endpointID(def));
  EXPECT_TRUE(def.method == "GET" || def.method == "POST" || def.method == "PATCH" ||
              def.method == "DELETE");
  EXPECT_TRUE(def.tier == "client" || def.tier == "s2s" || def.tier == "management");
  if (def.flow == EndpointFlow::kRead || def.flow == EndpointFlow::kDownload) {
    EXPECT_EQ(def.method, "GET");
  }
  if (def.flow == EndpointFlow::kMutation) {
    EXPECT_TRUE(def.method == "POST" || def.method == "PATCH");
  }
  if (def.flow == EndpointFlow::kDelete) {
    EXPECT_EQ(def.method, "DELETE");
  }

  // Flag order: --user-id first, --body-json then --stdin last; --stdin on
  // exactly the POST and PATCH commands.
  bool hasStdin = false;
  std::set<std::string_view> names;
  for (size_t i = 0; i < def.flags.size(); i++) {
    const EndpointFlag& f = def.flags[i];
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate flag " << f.name;
    if (f.name == "user-id") {
      EXPECT_EQ(i, 0u);
    }
    if (f.dest == EndpointDest::kStdin) {
      hasStdin = true;
      EXPECT_EQ(i + 1, def.flags.size());
    }
    if (f.dest == EndpointDest::kWholeBody) {
      EXPECT_TRUE(i + 1 == def.flags.size() ||
                  (i + 2 == def.flags.size() && def.flags[i + 1].dest == EndpointDest::kStdin));
      for (const EndpointFlag& other : def.flags) EXPECT_NE(other.dest, EndpointDest::kBody);
    }
    if (f.dest == EndpointDest::kHeader) {
      EXPECT_EQ(def.tier, "client");
    }
  }
  EXPECT_EQ(hasStdin, def.method == "POST" || def.method == "PATCH");

  // Every placeholder of the path is filled by a positional parameter or
  // a path flag, and every one of those names a placeholder.
  std::set<std::string> fillers;
  for (const std::string& p : endpointPositionals(def)) fillers.insert(p);
  for (const EndpointFlag& f : def.flags) {
    if (f.dest == EndpointDest::kPath) fillers.insert(endpointWireName(f));
  }
  std::set<std::string> placeholders;
  std::string_view path = def.path;
  for (size_t b = path.find('{'); b != std::string_view::npos; b = path.find('{', b + 1)) {
    placeholders.emplace(path.substr(b + 1, path.find('}', b) - b - 1));
  }
  EXPECT_EQ(fillers, placeholders);
}

// Checks one endpoint command against its expectation; `id` is its
// endpoint identifier.
inline void ExpectEndpointCmd(command::Command& c, const WantCmd& want, const std::string& id) {
  SCOPED_TRACE(id);
  EXPECT_EQ(c.use, want.use);
  EXPECT_EQ(c.short_help, want.short_help);
  EXPECT_FALSE(c.hidden);
  EXPECT_EQ(c.example, want.example);
  std::map<std::string, std::string> annotations = {
      {"cli:endpoint", id}, {"cli:method", want.method}, {"cli:path", want.path}};
  // The two GETs that change state on the service are not offered as read-only.
  const bool changesState = id == "surveys.open-click" || id == "users.unsubscribe-notifications";
  if (want.method == "GET" && !changesState) annotations["mcp:read-only"] = "true";
  EXPECT_EQ(c.annotations, annotations);

  const EndpointDef* def = findEndpoint(id);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->method, want.method);
  EXPECT_EQ(def->path, want.path);
  EXPECT_EQ(def->tier, want.tier);
  EXPECT_EQ(def->short_help, want.short_help);
  std::vector<std::string> flags;
  for (const EndpointFlag& f : def->flags) flags.push_back(DescribeFlag(f));
  EXPECT_EQ(flags, want.flags);

  // The command declares exactly the row's flags, in order, all defaulting
  // to zero values.
  std::vector<std::string> declared, names;
  for (const command::Flag* f : c.Flags().flags()) {
    declared.push_back(f->name());
    EXPECT_TRUE(f->DefaultIsZero()) << f->name();
  }
  for (const EndpointFlag& f : def->flags) names.emplace_back(f.name);
  EXPECT_EQ(declared, names);
}

// Checks a hidden group and its children, in order.
inline void ExpectEndpointGroup(command::Command& group, const std::string& name,
                                const std::string& short_help, const std::vector<WantCmd>& want) {
  SCOPED_TRACE(name);
  EXPECT_EQ(group.use, name);
  EXPECT_EQ(group.short_help, short_help);
  EXPECT_TRUE(group.hidden);
  EXPECT_TRUE(group.example.empty());
  EXPECT_TRUE(group.long_help.empty());
  EXPECT_EQ(group.annotations, (std::map<std::string, std::string>{{"mcp:read-only", "true"}}));
  const auto& children = group.children();
  ASSERT_EQ(children.size(), want.size());
  for (size_t i = 0; i < children.size(); i++) {
    ExpectEndpointCmd(*children[i], want[i], name + "." + children[i]->Name());
  }
}

}  // namespace kelvrin::endpoints::testing
