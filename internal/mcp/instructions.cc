// The instruction text the server hands to agents at initialisation.
#include "internal/mcp/register.h"

namespace kelvrin::mcp {

namespace {

// A raw string literal keeps the Markdown's backticks, quotes and line breaks exactly as written,
// so agents receive the text as it reads here. The delimiter is the bare R"( )" form, so an edit
// must never place the two characters )" side by side inside the text, or the literal ends early.
// The text begins with its heading right after the opening parenthesis and ends with a line feed.
// Its first instruction, to call `context` first, matches the description that
// RegisterLocalDataTools gives the `context` tool.
constexpr std::string_view kInstructions = R"(# Kelvrin onboarding

Call the `context` tool first, then the `setup_guide` tool (the mirrored `kelvrin setup guide`), which embeds this build's canonical onboarding guide `onboarding/START.md`. Use the matching reviewed release; the context document's `onboarding` object names the guide's digest and stages.

For a managed local setup the user authorised, inspect the repository and keep known values, then ask one question at a time: first the missing Workspace ID, next secure Management access, then app discovery and selection. The publisher runs `kelvrin setup credentials --store --workspace-id WORKSPACE_ID --no-browser` with the matching reviewed CLI version 2.0.1 in a terminal under human control and types the key only at its hidden prompt. Never collect the key through chat, MCP arguments, model-visible tool input, agent environment variables or project files. Keeping it in the OS keyring needs explicit consent and never falls back to plaintext silently. Hidden input and a keyring do not isolate the key from an unrestricted agent running as the same user; where secure local entry is unavailable, use the independent onboarding program or the dashboard.

Once access is configured, the authorised agent may run the sanitised `management-apps list` and `management-apps get` through the command mirror; the CLI resolves the key itself. Use `management-apps list --all --with-names` to read every page and fill in safe app names. Present each app's name with its exact ID plus a "Create new" choice; never pick the first app silently, never hide a failed discovery, work only with an exact selected app ID, and never infer from a failed name search that an app must be created. Read-only discovery needs no complete manifest, callback URL or currency decision. Before any write, confirm the target and the authorised changes; preserve unspecified settings, record a created app ID at once, read the exact changes back, and reconcile an uncertain outcome before any retry. The existing setup bootstrap and the unsupported financial and callback-test automation stay disabled: do not bypass them with a guessed raw PATCH. A setup request does not authorise unrelated or unreviewed financial changes.

After the selection, ask one question at a time about demand formats, the currency name and base currency units per 1 USD; show observed defaults for confirmation and skip only choices the publisher made explicitly. Settle rounding, wallet precision and the opening tab separately. Gaming and Offers share `offers.enabled` but have their own `show_gaming_tab` and `show_offers_tab` switches. Preserve unrelated settings, and explain a proposed financial change before applying it.

`management-apps config-fields` gives the reviewed identifiers, names and categories (categories are not editable app tags). Read the public App Token from the exact `api.client.token` configuration entry of the selected app when it is there; do not ask the publisher for it first and do not probe secret aliases. Leave missing values unset, invent no "Points/100" defaults, and never toggle authentication or test mode to activate a token.

The public App Token is client configuration; the App Secret belongs only in the reviewed backend runtime; the iframe recipe needs no server-to-server token. Private credential values never appear in results or logs. The onboarding program `kelvrin-onboard`, run independently by a person, remains available for the operations that its reviewed manifest supports.

A stable authenticated user mapping, an authoritative backend and wallet, durable secure callbacks and explicit completion evidence are mandatory. The only supported recipe is `iframe-node-sqlite-v1`; WebView snippets are examples, not certified native SDK integrations. Never claim staging verification or production approval from the distribution status, tool-call order or doctor output. Complete the strict setup plan as its required values become known, and never create or change an app merely to discover capabilities.
)";

}  // namespace

// Returns a view of the constexpr literal, which has static storage, so the view stays valid for
// the whole program and callers may keep it without copying. Every call gives the same bytes, and
// nothing is formatted, read or allocated at run time. Changing what agents are told at
// initialisation therefore means editing the literal above and rebuilding.
std::string_view Instructions() { return kInstructions; }

}  // namespace kelvrin::mcp
