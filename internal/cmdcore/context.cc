// What commands ask the shared root options for: their API client and the
// simple printers.
#include "internal/client/client.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/output/terminal.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::cmdcore {

output::OutputOptions rootFlags::outputOptions() const {
  output::OutputOptions o;
  o.selectFields = selectFields;
  o.compact = compact;
  o.quiet = quiet;
  o.csv = csv;
  o.asJSON = asJSON;
  o.plain = plain;
  o.color = colorEnabled();
  return o;
}

bool rootFlags::colorEnabled() const {
  auto var = [this](const char* name) -> std::optional<std::string> { return env.Lookup(name); };
  std::optional<std::string> noColorEnv = var("NO_COLOR"), term = var("TERM");
  return output::colorEnabledFor(noColor, humanFriendly, noColorEnv ? noColorEnv->c_str() : nullptr,
                                 term ? term->c_str() : nullptr, output::isTerminal(command::Stdout()));
}

Result<std::shared_ptr<config::Config>> rootFlags::loadConfig() const {
  return config::Load(configPath, env, baseURLOverride);
}

Result<client::Client> rootFlags::newClient() const {
  auto cfg = loadConfig();
  if (!cfg) return configErr(cfg.error());
  client::Client c = client::New(*cfg, env, timeout, rateLimit);
  c.DryRun = dryRun;
  c.NoCache = noCache;
  return c;
}

Error rootFlags::printJSON(command::Command& cmd, const nlohmann::json& value) const {
  return output::printJSONFiltered(cmd.OutOrStdout(), value, outputOptions());
}

Error rootFlags::printJSON(command::Command& cmd, const nlohmann::ordered_json& value) const {
  return output::printJSONFiltered(cmd.OutOrStdout(), value, outputOptions());
}

Error rootFlags::printTable(command::Command& cmd, const std::vector<std::string>& headings,
                            const std::vector<std::vector<std::string>>& rows) const {
  if (asJSON) return Error("use printJSON for JSON output");
  // The columns are as wide as the cells show on each writer: on a terminal
  // a cell is one line of one column, whatever its text holds, and is
  // measured escaped; pipes, files and the delivered copy get it as it is,
  // measured so.
  return cmd.OutOrStdout().ForEachSink([&headings, &rows](command::Writer& out) {
    const bool terminal = out.terminal();
    tabwriter::Writer tw([&out](std::string_view bytes) { return out.Write(bytes); });
    auto line = [&tw, terminal](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size(); i++) {
        if (i > 0) tw.Write("\t");
        tw.Write(textfmt::Outside(cells[i], terminal));
      }
      tw.Write("\n");
    };
    line(headings);
    for (const auto& row : rows) line(row);
    return tw.Flush();
  });
}

}  // namespace kelvrin::cmdcore
