// The options that shape how a result is printed, shared by the pipeline
// (output.h) and the terminal views (table.h).
#pragma once

#include <string>

namespace kelvrin::output {

// The root options that shape output. rootFlags holds these values (its
// --select, --compact, --quiet, --csv, --json and --plain fields; --agent
// switches json and compact on) and hands them over as one struct.
// --no-color and --human-friendly reach the printers as OutputOptions::color.
struct OutputOptions {
  std::string selectFields;  // --select: comma-separated paths (data.id,name)
  bool compact = false;      // --compact: key fields only
  bool quiet = false;        // --quiet: print nothing
  bool csv = false;          // --csv
  bool asJSON = false;       // --json: indented JSON even on a terminal
  bool plain = false;        // --plain: only keeps a terminal from tables
  bool color = false;        // tables and cards may use colour (rootFlags::colorEnabled)
};

}  // namespace kelvrin::output
