/*
 * Fetches the latest release from the resolved update repository, falling back to the mirror only
 * when that fetch fails, and compares its tag with the built version. When the build is current or
 * --check is given it only reports the result. Otherwise it finds the platform archive and
 * checksums.txt among the release assets, and under --dry-run it describes the replacement and
 * stops there. A real update downloads both files, verifies the archive before extracting it and
 * replacing the running executable, and prints text or one JSON document. Release, asset,
 * download, checksum and extraction failures are CLI errors with code 5.
 */
#include "internal/cli/update.h"

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/command/writer.h"
#include "internal/selfupdate/release.h"
#include "internal/selfupdate/settings.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::cli {

namespace {

namespace su = selfupdate;

Error runUpdate(command::Command& cmd, const cmdcore::rootFlags& flags, bool checkOnly) {
  command::Writer& out = cmd.OutOrStdout();
  const std::string current(buildinfo::Version());
  std::string repo = su::resolvedUpdateRepo(flags.env);
  // An empty repository is a usage error raised before any network request.
  if (repo.empty()) {
    return cmdcore::usageErr(Error(
        "no update repository configured: set KELVRIN_UPDATE_REPO=org/repo (or build with "
        "cmake -DKELVRIN_UPDATE_REPO=org/repo)"));
  }
  auto rel = su::fetchLatestRelease(repo, flags.env);
  if (!rel.ok()) {
    // The mirror is tried only after the repository fetch fails; when both fail, the error joins
    // both messages and keeps the repository error as its cause.
    auto mirror = su::fetchLatestFromMirror(flags.env);
    if (!mirror.ok()) {
      std::string base = su::updateMirrorBase(flags.env);
      return cmdcore::newCliError(5, Error::WithCause(rel.error().message() + "; the release site also failed: " +
                                                 mirror.error().message() + " \u2014 download manually from " +
                                                 base + " or `npm install -g @kelvrin/cli`",
                                             rel.error()));
    }
    rel = std::move(mirror);
  }
  const std::string& tag = rel->TagName;
  // Only one leading 'v' is stripped for display and asset naming: "v1.4.0" gives "1.4.0", and
  // "1.4.0" stays as it is.
  std::string latest = !tag.empty() && tag[0] == 'v' ? tag.substr(1) : tag;
  // The comparison gets the tag as published, with its 'v', not the stripped form.
  bool newer = su::semverNewer(current, tag);
  // The feed's text stays on its line on a terminal.
  const command::Text shownLatest = command::Outside(latest);

  // A build that is not older always stops here, with or without --check, and JSON then reports
  // update_available false.
  if (!newer || checkOnly) {
    if (flags.asJSON) {
      nlohmann::ordered_json j;
      j["current"] = current;
      j["latest"] = latest;
      j["update_available"] = newer;
      return flags.printJSON(cmd, j);
    }
    if (!newer) return out.Write("kelvrin " + current + " is up to date (latest: " + shownLatest + ")\n");
    return out.Write("update available: " + current + " -> " + shownLatest +
                     "\nRun 'kelvrin update' to install.\n");
  }

  std::string asset = su::updateAssetName(latest);
  std::string archiveURL, checksumURL;
  // Every asset is scanned without breaking early, so when a name appears twice the later URL is
  // used.
  for (const auto& a : rel->Assets) {
    if (a.Name == asset) archiveURL = a.URL;
    if (a.Name == "checksums.txt") checksumURL = a.URL;
  }
  // Both files are required before anything else happens, so a dry run also fails on a release
  // that lacks either one.
  if (archiveURL.empty()) {
    return cmdcore::newCliError(5, Error("release " + tag + " has no asset " + asset + " for this platform"));
  }
  if (checksumURL.empty()) {
    return cmdcore::newCliError(
        5, Error("release " + tag + " has no checksums.txt; refusing to install unverified binaries"));
  }
  // The dry run comes after the asset checks but before any download, so it only has to locate the
  // running program.
  if (flags.dryRun) {
    // A dry run stops at what it would do: nothing is downloaded or written.
    auto target = su::replacementTarget();
    if (!target.ok()) return Error::Wrap("locating the running program", target.error());
    if (flags.asJSON) {
      nlohmann::ordered_json j;
      j["current"] = current;
      j["dry_run"] = true;
      j["path"] = *target;
      j["updated"] = false;
      j["version"] = latest;
      return flags.printJSON(cmd, j);
    }
    return out.Write("dry run: would update " + current + " -> " + shownLatest + ", replacing " + command::Outside(*target) +
                     " (nothing downloaded or written)\n");
  }
  // --quiet drops the progress line entirely; without it, a failed write of that line aborts the
  // update before any download.
  if (!flags.quiet) {
    // Under --json the progress line goes to standard error, so that
    // standard output stays one JSON document (or nothing on failure).
    command::Writer& progress = flags.asJSON ? cmd.ErrOrStderr() : out;
    if (Error e = progress.Write("downloading " + command::Outside(asset) + " ...\n")) return e;
  }
  auto archive = su::downloadBytes(archiveURL, flags.env);
  if (!archive.ok()) return cmdcore::newCliError(5, archive.error());
  auto sums = su::downloadBytes(checksumURL, flags.env);
  if (!sums.ok()) return cmdcore::newCliError(5, sums.error());
  // Nothing is written before the archive matches the published digest.
  if (Error e = su::verifyChecksum(*sums, asset, *archive)) return cmdcore::newCliError(5, e);
  auto binary = su::extractBinary(*archive);
  if (!binary.ok()) return cmdcore::newCliError(5, binary.error());
  auto path = su::replaceExecutable(*binary);
  // A failure to replace the executable is wrapped as an ordinary error, not given code 5 like the
  // network and archive steps.
  if (!path.ok()) return Error::Wrap("installing update", path.error());

  if (flags.asJSON) {
    nlohmann::ordered_json j;
    j["path"] = *path;
    j["updated"] = true;
    j["version"] = latest;
    return flags.printJSON(cmd, j);
  }
  return out.Write("updated to " + shownLatest + " (" + command::Outside(*path) + ")\n");
}

}  // namespace

std::unique_ptr<command::Command> newUpdateCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("update");
  cmd->short_help = "Check for and install the latest released version";
  // The release site base is read from the settings once, when the command is built, not on each
  // run.
  cmd->long_help =
      "Checks the GitHub release feed for a newer tagged version (falling back to the release site " +
      su::Settings().releaseSiteBase +
      "/ when GitHub is private or blocked), verifies the platform archive against the release checksums, "
      "and atomically replaces this binary. Set KELVRIN_UPDATE_REPO / KELVRIN_UPDATE_MIRROR to point elsewhere.";
  // Positional arguments are accepted and ignored by the run closure.
  cmd->args = command::ArbitraryArgs();
  // The flag value lives in a shared_ptr owned by the run closure, so the pointer handed to
  // BoolVar stays valid as long as the command.
  auto check = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(check.get(), "check", false, "Only check whether an update is available");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, check](command::Command& c, const std::vector<std::string>&) -> Error {
    return runUpdate(c, *fp, *check);
  };
  return cmd;
}

}  // namespace kelvrin::cli
