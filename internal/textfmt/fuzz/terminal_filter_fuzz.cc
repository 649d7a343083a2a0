// Fuzz target of the terminal filter, on arbitrary bytes cut into pieces at
// a place the input chooses:
//  - no control character a terminal acts on comes out (only line feeds
//    and tabs), nor a character that reorders what it shows;
//  - the pieces come out as the whole would;
//  - what comes out passes the filter again unchanged;
//  - JSON that went in comes out as JSON with the same value;
//  - a styled write lets through no escape character but those of the
//    program's own bold sequences, and an outside value escaped for a line
//    holds no control character at all, nor does an error line that
//    quotes it (the program's own line breaks around it aside).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/jsontext/json.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/terminal_guard.h"
#include "internal/textfmt/textfmt_testing.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;

using textfmt::testing::Filtered;
using textfmt::testing::HoldsControl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the pieces are cut.
  size_t step = static_cast<size_t>(data[0] % 7) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string whole = Filtered(in);
  Require(!HoldsControl(whole), "a control character came through the filter");
  Require(Filtered(whole) == whole, "filtered text changed when filtered again");

  textfmt::TerminalFilter f;
  std::string pieces;
  for (size_t off = 0; off < in.size(); off += step) f.Filter(in.substr(off, step), pieces);
  f.Finish(pieces);
  Require(pieces == whole, "text written in pieces shows differently from the whole");

  // Styled: with the program's own sequences taken out, nothing a terminal
  // acts on is left.
  textfmt::TerminalFilter styled;
  std::string shown;
  styled.FilterStyled(in, shown);
  styled.Finish(shown);
  for (std::string_view own : {textfmt::kBoldOn, textfmt::kStyleOff}) {
    for (size_t at = shown.find(own); at != std::string::npos; at = shown.find(own)) shown.erase(at, own.size());
  }
  Require(!HoldsControl(shown), "a control character came through a styled write");
  std::string inLine = textfmt::Outside(in, true);
  Require(!HoldsControl(inLine) && inLine.find_first_of("\n\t") == std::string::npos,
          "an outside value escaped for a line still holds a control character");
  Require(textfmt::Outside(in, false) == in, "an outside value off a terminal changed");
  const Error quoted = textfmt::ErrorMessage().Own("\nhint:\t").Quoted(in).Build();
  const Error hinted = textfmt::ErrorMessage().Cause(Error(std::string(in))).Own("\nhint:\t").Build();
  for (const Error& err : {quoted, hinted}) {
    std::string line = textfmt::ErrorText(err, true);
    size_t own = line.find("\nhint:\t");
    Require(own != std::string::npos, "an error line lost its own lines");
    line.erase(own, 7);
    Require(!HoldsControl(line) && line.find_first_of("\n\t") == std::string::npos,
            "an error line shows a control character of what it quotes");
    Require(textfmt::ErrorText(err, false) == err.message(), "an error off a terminal changed");
  }

  if (auto doc = jsontext::Decode(in); doc.ok()) {
    for (int indent : {0, 2}) {
      jsontext::EncodeOptions enc;
      enc.indent = indent;
      auto back = jsontext::Decode(Filtered(jsontext::Encode(*doc, enc)));
      Require(back.ok(), "JSON through the filter is no longer JSON");
      Require(jsontext::Encode(*back) == jsontext::Encode(*doc), "JSON through the filter changed its value");
    }
    if (std::string indented; !jsontext::IndentStreamed(in, jsontext::AppendTo(&indented))) {
      Require(jsontext::Valid(Filtered(indented)), "indented JSON through the filter is no longer JSON");
    }
  }
  return 0;
}
