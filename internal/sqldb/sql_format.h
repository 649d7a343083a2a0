// printf(FORMAT, ...) and format(FORMAT, ...) of SQL, with work bounded by
// the length limit. The engine's own repeats a width's padding or a
// precision's characters as many times as asked, inside one call, even
// when the result is then refused as too big; a width of two thousand
// million costs seconds, and a query may hold thousands of them.
//
// Here the format is walked one conversion at a time onto one of the
// engine's string builders (sqlite3_str, whose length limit is the
// connection's): text between conversions is copied, a %c is repeated
// here, and every other conversion is rendered by the library's own C
// formatter with its width and precision written out as numbers and its
// argument read as SQL's printf reads it (an integer, a real or a text;
// missing arguments read as 0, 0.0 or NULL). Before a conversion runs:
// a width, or a precision that the output must hold (integers, %f, %e,
// %c, %g with '#'), past the length limit fails the call at once with
// "string or blob too big", the answer the engine gives after its long
// loop. After each, the builder's error ends the call, and the work meter
// is charged with what the conversion cost: its bytes in the format, the
// bytes of the arguments it read (a long text read as a number is scanned
// whole), the bytes it made and, for a real number, every digit the
// formatter made, kept or not. A real conversion that drops its trailing
// zeros (%g; %e or %f with '!'), at a precision that can only add zeros,
// is made with a smaller precision of the same output.
#pragma once

struct sqlite3_context;
struct sqlite3_value;

namespace kelvrin::sqldb {

class WorkMeter;

// Sets the result of printf(argv[0], argv[1], ...) on `ctx`; false, with
// nothing set, when the meter said stop.
bool FormatForSql(sqlite3_context* ctx, int argc, sqlite3_value** argv, WorkMeter& meter);

}  // namespace kelvrin::sqldb
