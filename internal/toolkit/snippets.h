// Ready-to-paste integration code: the `webview` group (mobile WebViews that
// open the hosted offerwall page), the `widgets` group (the web widget SDK)
// and the `leaderboard` group (widget and URL generators for leaderboard
// display). Built from fixed texts and flag values; nothing is fetched.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// Sample code by platform (android, ios, flutter, generic); built once.
const std::map<std::string, std::string>& webviewSnippets();

std::unique_ptr<command::Command> newNovelWebviewSnippetCmd(cmdcore::rootFlags& flags);
// Each call returns a new, independent command; `name` and `description`
// let other groups mount it under another name.
std::unique_ptr<command::Command> newNovelWidgetsInitSnippetCmd(
    cmdcore::rootFlags& flags, std::string name = "init-snippet",
    std::string description = "Generate widget SDK initialization code");
std::unique_ptr<command::Command> newNovelWidgetsShowSnippetCmd(
    cmdcore::rootFlags& flags, std::string name = "show-snippet",
    std::string description = "Generate Kelvrin widget SDK snippets for web apps.");

// The groups, as the root adds them.
std::unique_ptr<command::Command> newNovelWebviewCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelWidgetsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelLeaderboardCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
