/*
 * Holds the build-time update settings, each taken from a preprocessor macro that the build may
 * define and that falls back to a fixed default. The values live in one function-local static.
 * Settings reads it, and OverrideBuildSettings replaces it wholesale for the rest of the process.
 */
#include "internal/selfupdate/settings.h"

#ifndef KELVRIN_UPDATE_REPO
#define KELVRIN_UPDATE_REPO "kelvrin-dev/kelvrin-cli"
#endif
#ifndef KELVRIN_UPDATE_FEED_BASE
#define KELVRIN_UPDATE_FEED_BASE "https://api.github.com"
#endif
#ifndef KELVRIN_UPDATE_RELEASE_SITE
#define KELVRIN_UPDATE_RELEASE_SITE "https://cli.kelvrin.com/releases/latest"
#endif
#ifndef KELVRIN_AUTO_UPDATE_VERSION
#define KELVRIN_AUTO_UPDATE_VERSION ""
#endif
#ifndef KELVRIN_AUTO_UPDATE_PUBLIC_KEY
#define KELVRIN_AUTO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef KELVRIN_AUTO_UPDATE_OWNERSHIP_ID
#define KELVRIN_AUTO_UPDATE_OWNERSHIP_ID ""
#endif

namespace kelvrin::selfupdate {
namespace {

BuildSettings& Current() {
  // Initialized on first use, so an override made before any read is what every caller sees.
  static BuildSettings settings{
      KELVRIN_UPDATE_REPO,         KELVRIN_UPDATE_FEED_BASE,       KELVRIN_UPDATE_RELEASE_SITE,
      KELVRIN_AUTO_UPDATE_VERSION, KELVRIN_AUTO_UPDATE_PUBLIC_KEY, KELVRIN_AUTO_UPDATE_OWNERSHIP_ID,
  };
  return settings;
}

}  // namespace

const BuildSettings& Settings() { return Current(); }

// Moves the whole struct in, so no field keeps its built-in default.
void OverrideBuildSettings(BuildSettings settings) { Current() = std::move(settings); }

}  // namespace kelvrin::selfupdate
