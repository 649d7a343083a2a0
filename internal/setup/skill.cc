#include "internal/setup/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/config/config.h"
#include "internal/setup/onboarding_ref.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::setup {

namespace {

struct skillInstallOptions {
  std::vector<std::string> agents{"claude", "codex"};
  std::string dir;
  bool force = false;
};

// What stands at `name` in the folder `dir` before a skill file is
// written there: "written" where nothing (or no regular file) is, else
// "updated", or "unchanged" where it holds `skill` already; a symbolic link
// there is told by where it points. Looked at through the folder the
// trusted walk reaches (a way it refuses is for the write to refuse).
std::string existingSkill(const std::string& dir, const std::string& name, std::string_view skill, bool force,
                          std::optional<std::string>* link) {
  auto folder = trustedfs::Folder::Open(dir);
  if (!folder.ok()) return "written";
  auto st = folder->Stat(name);
  if (!st.ok()) return "written";
  if (S_ISLNK(st->st_mode)) {
    auto target = folder->ReadLink(name);
    *link = target.ok() ? *target : std::string("?");
    return "written";
  }
  if (!S_ISREG(st->st_mode)) return "written";
  auto existing = folder->ReadFile(name, skill.size(), trustedfs::Fit::kNotPlanted);
  return existing.ok() && *existing == skill && !force ? "unchanged" : "updated";
}

Error runSkillInstall(command::Command& cmd, const cmdcore::rootFlags& flags, const skillInstallOptions& o) {
  std::string home = config::HomeDir(flags.env);
  if (home.empty()) {
    return cmdcore::configErr(Error::Wrap("resolving home directory", Error("$HOME is not defined")));
  }
  auto known = skillTargets(home, [&flags](const char* name) { return flags.env.Get(name); });

  std::vector<skillTarget> chosen;
  if (!o.dir.empty()) {
    chosen.push_back({"custom", o.dir, "custom --dir"});
  } else {
    for (const std::string& raw : o.agents) {
      std::string name = strings::ToLower(strings::TrimSpace(raw));
      if (name == "all") {
        chosen.insert(chosen.end(), known.begin(), known.end());
        continue;
      }
      bool found = false;
      for (const auto& t : known) {
        if (t.agent == name) {
          chosen.push_back(t);
          found = true;
          break;
        }
      }
      if (!found) {
        return cmdcore::usageErr(Error("unknown --agent " + textfmt::Quote(raw) + ": use claude, codex, cursor or all"));
      }
    }
  }

  const std::string_view skill = assets::SkillFile();
  nlohmann::ordered_json installed = nullptr;
  std::string text;
  for (const auto& t : chosen) {
    std::string dir = t.dir + "/kelvrin";
    std::string path = dir + "/SKILL.md";
    // A symbolic link standing at the name is replaced, not written
    // through; the user hears of it and of where it pointed.
    std::optional<std::string> linkTarget;
    const std::string status = existingSkill(dir, "SKILL.md", skill, o.force, &linkTarget);
    if (status != "unchanged") {
      // Through a temporary file renamed over the name: a symbolic link
      // standing there is replaced, never written through. The missing
      // folders are made by the write's walk, from the folder before each.
      Error err = trustedfs::ReplaceFileAtomic(path, skill, 0644, trustedfs::AtomicWriteOptions{.make_folders = 0755});
      if (err && err.message().starts_with("mkdir ")) {
        return cmdcore::configErr(Error::Wrap("creating " + dir, err));
      }
      // Under HOME: another user's way there (their HOME, as sudo without
      // -H runs) is refused with what to do instead.
      if (err) return cmdcore::configErr(Error::Wrap("writing " + path, trustedfs::WithOwnHomeRemedy(err)));
    }
    nlohmann::ordered_json rec;
    rec["agent"] = t.agent;
    rec["path"] = path;
    rec["status"] = status;
    rec["note"] = t.note;
    if (linkTarget) {
      rec["replaced_link"] = *linkTarget;
      (void)cmd.ErrOrStderr().Write("warning: " + path + " was a symbolic link to " + textfmt::Quote(*linkTarget) +
                                    "; replaced it with the bundled skill file (the link's target is unchanged)\n");
    }
    installed.push_back(std::move(rec));
    char line[64];
    snprintf(line, sizeof line, "%-9s %-9s ", status.c_str(), t.agent.c_str());
    text += line + path + "\n";
  }

  if (flags.asJSON) {
    nlohmann::ordered_json out;
    out["installed"] = std::move(installed);
    out["next"] = "kelvrin setup guide";
    out["skill"] = "kelvrin";
    return flags.printJSON(cmd, out);
  }
  text += "Skill \"kelvrin\" registered. Restart the agent if it is running. Next: kelvrin setup guide\n";
  return cmd.OutOrStdout().Write(text);
}

}  // namespace

std::vector<skillTarget> skillTargets(const std::string& home, const EnvLookup& env) {
  std::string claude = env("CLAUDE_CONFIG_DIR");
  if (claude.empty()) claude = home + "/.claude";
  std::string codex = env("CODEX_HOME");
  if (codex.empty()) codex = home + "/.codex";
  return {
      {"claude", claude + "/skills", "Claude Code (CLAUDE_CONFIG_DIR or ~/.claude)"},
      {"codex", codex + "/skills", "Codex CLI (CODEX_HOME or ~/.codex)"},
      {"cursor", home + "/.cursor/skills", "Cursor (~/.cursor/skills)"},
  };
}

std::unique_ptr<command::Command> newSkillInstallCmd(cmdcore::rootFlags& flags) {
  auto o = std::make_shared<skillInstallOptions>();
  auto cmd = std::make_unique<command::Command>("install");
  cmd->short_help =
      "Write SKILL.md into the skill directories of the agents on this machine (default: Claude Code and Codex)";
  cmd->long_help =
      "Writes the bundled SKILL.md to <skills dir>/kelvrin/SKILL.md for each selected agent so the agent can "
      "load it by name. Defaults to Claude Code and Codex; add --agent cursor or --dir <path> for others. Use "
      "only the matching reviewed release to refresh the skill.";
  cmd->example =
      "  kelvrin skill install\n  kelvrin skill install --agent claude\n  kelvrin skill install --dir "
      "./.claude/skills   # project-local";
  cmd->args = command::NoArgs();
  // The local --agent takes the name of the root's agent-mode switch.
  cmd->Flags().StringSliceVar(&o->agents, "agent", {"claude", "codex"},
                              "Agents to register with: claude, codex, cursor, all");
  cmd->Flags().StringVar(&o->dir, "dir", "",
                         "Write to <dir>/kelvrin/SKILL.md instead of the agents' directories (e.g. a "
                         "project-local .claude/skills)");
  cmd->Flags().BoolVar(&o->force, "force", false, "Rewrite the file even when it already matches the bundled skill");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) { return runSkillInstall(c, *fp, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newSkillCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("skill");
  cmd->short_help = "Register the bundled agent skill (SKILL.md) with Claude Code, Codex or Cursor";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->run = cmdcore::parentNoSubcommandRunE(&flags);
  cmd->AddCommand(newSkillInstallCmd(flags));

  auto show = std::make_unique<command::Command>("show");
  show->short_help = "Print the bundled SKILL.md";
  show->annotations["mcp:read-only"] = "true";
  show->args = command::NoArgs();
  cmdcore::rootFlags* fp = &flags;
  show->run = [fp](command::Command& c, const std::vector<std::string>&) -> Error {
    if (fp->asJSON) {
      nlohmann::json j = {{"content", std::string(assets::SkillFile())}, {"skill", "kelvrin"}};
      return fp->printJSON(c, j);
    }
    return c.OutOrStdout().Write(assets::SkillFile());
  };
  cmd->AddCommand(std::move(show));
  return cmd;
}

}  // namespace kelvrin::setup
