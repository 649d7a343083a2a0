#!/usr/bin/env python3
"""Writes internal/base/utf8_table.h, the program's one table of character
properties read from the Unicode Character Database: the columns a character
takes on a terminal and whether quoting shows it as it is.

Re-run it when the Unicode data moves to a new version:

    apt-get install unicode-data          # Debian: the files under /usr/share/unicode
    python3 scripts/gen-unicode-table.py  # or: ... --data DIR --out FILE

and commit the new table (its first lines name the version it was read from).
Nothing reads the data at build time.

Columns (the rules of the C library's wcwidth, which terminals follow):
  2  East_Asian_Width W or F (with the unassigned code points of the
     ideograph blocks and of planes 2 and 3, which default to W), and
     Emoji_Presentation=Yes except the regional indicators (a flag is a pair
     of them and takes two columns);
  0  general category Mn, Me or Cf, except U+00AD SOFT HYPHEN (shown as a
     hyphen) and the Prepended_Concatenation_Mark signs (visible marks that
     carry the digits after them); and the Hangul Jamo medial vowels and final
     consonants (Hangul_Syllable_Type V and T: U+1160..U+11FF, U+D7B0..U+D7FB),
     which join the leading consonant's two columns;
  1  everything else: narrow, half-width, neutral and ambiguous characters,
     private use, unassigned code points outside the wide blocks, and the
     control characters (they are escaped before any text is measured).
Printable: general category L*, M*, N*, P* or S*, or U+0020 SPACE; other
separators, controls, format characters, surrogates, private use and
unassigned code points are not.
"""

import argparse
import os
import re
import sys

MAX = 0x10FFFF


def parse_ranges(path):
    """Yields (first, last, fields) for each data line of a UCD file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            cps = fields[0].split("..")
            first = int(cps[0], 16)
            last = int(cps[-1], 16)
            yield first, last, fields[1:]


def file_version(path):
    """The version a UCD file names in its first line (EastAsianWidth-15.0.0.txt)."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else None


def general_categories(data):
    """The general category of every code point (Cn where UnicodeData.txt lists none)."""
    gc = ["Cn"] * (MAX + 1)
    first = None
    with open(os.path.join(data, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            name, cat = fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            lo = first if name.endswith(", Last>") else cp
            first = None
            for c in range(lo, cp + 1):
                gc[c] = cat
    return gc


def east_asian_widths(data):
    """The East_Asian_Width of every code point, the defaults of unassigned
    code points applied first (the @missing lines)."""
    eaw = ["N"] * (MAX + 1)
    path = os.path.join(data, "EastAsianWidth.txt")
    missing = []
    for source in (path, os.path.join(data, "extracted", "DerivedEastAsianWidth.txt")):
        with open(source, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"#\s*@missing:\s*([0-9A-F]+)\.\.([0-9A-F]+)\s*;\s*(\w+)", line)
                if m:
                    missing.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
        if len(missing) > 1:
            break  # the file names the defaults of the ideograph blocks itself
    long_names = {"Neutral": "N", "Wide": "W", "Ambiguous": "A", "Fullwidth": "F",
                  "Halfwidth": "H", "Narrow": "Na"}
    # The whole-range default first, then the blocks inside it.
    for lo, hi, value in sorted(missing, key=lambda m: m[0] - m[1]):
        for c in range(lo, hi + 1):
            eaw[c] = long_names.get(value, value)
    for lo, hi, fields in parse_ranges(path):
        for c in range(lo, hi + 1):
            eaw[c] = fields[0]
    return eaw


def binary_property(path, name):
    result = set()
    for lo, hi, fields in parse_ranges(path):
        if fields[0] == name:
            result.update(range(lo, hi + 1))
    return result


def build(data):
    gc = general_categories(data)
    eaw = east_asian_widths(data)
    emoji_presentation = binary_property(os.path.join(data, "emoji", "emoji-data.txt"),
                                         "Emoji_Presentation")
    regional_indicators = set(range(0x1F1E6, 0x1F1FF + 1))
    prepended = binary_property(os.path.join(data, "PropList.txt"),
                                "Prepended_Concatenation_Mark")
    jamo_path = os.path.join(data, "HangulSyllableType.txt")
    jamo_joining = binary_property(jamo_path, "V") | binary_property(jamo_path, "T")

    entries = []  # (first code point, columns, printable), merged runs
    for c in range(MAX + 1):
        cat = gc[c]
        if cat in ("Mn", "Me", "Cf") and c != 0x00AD and c not in prepended:
            width = 0
        elif c in jamo_joining:
            width = 0
        elif eaw[c] in ("W", "F") or (c in emoji_presentation and c not in regional_indicators):
            width = 2
        else:
            width = 1
        printable = c == 0x20 or cat[0] in "LMNPS"
        if not entries or entries[-1][1:] != (width, printable):
            entries.append((c, width, printable))
    return entries


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default="/usr/share/unicode",
                        help="folder of the Unicode Character Database files")
    parser.add_argument("--out", default=os.path.join(here, "..", "internal", "base", "utf8_table.h"))
    args = parser.parse_args()

    versions = {
        name: file_version(os.path.join(args.data, name))
        for name in ("EastAsianWidth.txt", "PropList.txt", "HangulSyllableType.txt")
    }
    with open(os.path.join(args.data, "emoji", "emoji-data.txt"), encoding="utf-8") as f:
        head = f.read(2048)
    m = re.search(r"Version:\s*(\d+\.\d+)", head) or re.search(r"Emoji Version (\d+\.\d+)", head)
    versions["emoji-data.txt"] = m.group(1) if m else None
    unicode_version = versions["EastAsianWidth.txt"]
    if (not unicode_version or versions["PropList.txt"] != unicode_version or
            versions["HangulSyllableType.txt"] != unicode_version or
            not versions["emoji-data.txt"] or
            not unicode_version.startswith(versions["emoji-data.txt"] + ".")):
        sys.exit(f"the data files are of different Unicode versions: {versions}")

    entries = build(args.data)
    lines = [
        "// Generated by scripts/gen-unicode-table.py from the Unicode Character",
        f"// Database {unicode_version} (UnicodeData.txt, EastAsianWidth.txt,",
        "// emoji/emoji-data.txt, PropList.txt, HangulSyllableType.txt). Do not",
        "// edit: re-run the script, which says which rules make the columns.",
        "//",
        "// Every code point from U+0000 up, in runs: each entry names the first code",
        "// point of a run, the columns its characters take on a terminal (0, 1 or 2)",
        "// and whether they are printable (1) or shown as escapes when quoted (0).",
        "// A run ends where the next one starts; the last runs to U+10FFFF.",
        "// Read only by utf8.cc.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace kelvrin::base::utf8::table {",
        "",
        f"inline constexpr char kUnicodeVersion[] = \"{unicode_version}\";",
        "",
        "struct Run {",
        "  uint32_t first : 21;",
        "  uint32_t width : 2;",
        "  uint32_t printable : 1;",
        "};",
        "",
        "inline constexpr Run kRuns[] = {",
    ]
    row = []
    for first, width, printable in entries:
        row.append(f"{{0x{first:04X}, {width}, {int(printable)}}}")
        if len(row) == 4:
            lines.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        lines.append("    " + ", ".join(row) + ",")
    lines += ["};", "", "}  // namespace kelvrin::base::utf8::table", ""]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print(f"{args.out}: {len(entries)} runs, Unicode {unicode_version}", file=sys.stderr)


if __name__ == "__main__":
    main()
