/*
 * Tests for FlagSet and the shared value parsers. A fixture binds one flag of each kind to a field
 * of an Opts struct. Each test feeds argument vectors to Parse and checks the bound fields,
 * Args(), ArgsLenAtDash() and the exact error texts. Several tests call Parse more than once on
 * the same set, so fields keep values from earlier parses unless a later parse overwrites them.
 * Other tests cover default texts, SetValue against Set, shadowing of borrowed flags, the
 * two-column help layout, and the number, float and CSV helpers.
 */
#include "internal/command/flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kelvrin::command {
namespace {

using namespace std::chrono_literals;

// The initializers match the defaults the fixture passes to its Var calls, such as 60s for
// timeout.
struct Opts {
  bool json = false;
  bool yes = false;
  std::string name;
  int count = 0;
  int64_t big = 0;
  double rate = 0;
  std::chrono::nanoseconds timeout = 60s;
  std::vector<std::string> tags;
  std::vector<std::string> fields;
};

// Of the nine flags defined here, only yes ('y') and name ('n') have one-letter forms, and
// ShortForms and Errors rely on exactly those two.
class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() {
    fs.BoolVar(&o.json, "json", false, "Output as JSON");
    fs.BoolVarP(&o.yes, "yes", 'y', false, "Skip prompts");
    fs.StringVarP(&o.name, "name", 'n', "", "A name");
    fs.IntVar(&o.count, "count", 0, "How many");
    fs.Int64Var(&o.big, "big", 0, "Big number");
    fs.Float64Var(&o.rate, "rate-limit", 0, "Max requests per second");
    fs.DurationVar(&o.timeout, "timeout", 60s, "Request timeout");
    fs.StringArrayVar(&o.tags, "tag", {}, "Tags");
    fs.StringSliceVar(&o.fields, "field", {}, "Fields");
  }
  Opts o;
  FlagSet fs;
};

// A trace of this parse: "0x10" reads as hexadecimal 16. The stringArray --tag keeps "a,b" as one
// element, while the stringSlice --field splits it as CSV into a and b. After "--", "--json" and
// "-z" become positional arguments. ArgsLenAtDash is 2 because "a" and "b" came before "--". NFlag
// is 9 because tag and field each count once, even though each was given twice.
TEST_F(FlagSetTest, FormsAndValues) {
  ASSERT_FALSE(fs.Parse({"a", "--json", "--name=x y", "b", "--count", "0x10", "-y", "--big=-9",
                         "--rate-limit", "2.5", "--timeout=90s", "--tag", "a,b", "--tag=c",
                         "--field", "a,b", "--field=c", "--", "--json", "-z"}));
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.yes);
  EXPECT_EQ(o.name, "x y");
  EXPECT_EQ(o.count, 16);
  EXPECT_EQ(o.big, -9);
  EXPECT_DOUBLE_EQ(o.rate, 2.5);
  EXPECT_EQ(o.timeout, 90s);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(o.fields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a", "b", "--json", "-z"}));
  EXPECT_EQ(fs.ArgsLenAtDash(), 2);
  EXPECT_EQ(fs.NFlag(), 9);
}

// An explicit =value sets a switch either way, and Changed is true even when the value given
// equals the default false.
TEST_F(FlagSetTest, BooleanForms) {
  ASSERT_FALSE(fs.Parse({"--json=false", "-y=true"}));
  EXPECT_FALSE(o.json);
  EXPECT_TRUE(fs.Changed("json"));
  EXPECT_TRUE(o.yes);
  // A bare switch never takes the next word as its value.
  ASSERT_FALSE(fs.Parse({"--json", "false"}));
  EXPECT_TRUE(o.json);
  // Args holds only this parse's positional word, so Parse does not carry over arguments from the
  // earlier call.
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"false"});
  // These are the accepted spellings, and anything else fails; "maybe" and "no" are error cases in
  // Errors.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(t)) << t;
}

// In "-nvalue" the rest of the cluster after a value-taking letter is its value. In "-yn v2" the
// switch y lets the cluster continue, and n, the last letter, takes the next word. "-n=v3" uses
// the = form, and a lone "-" is positional.
TEST_F(FlagSetTest, ShortForms) {
  ASSERT_FALSE(fs.Parse({"-nvalue"}));
  EXPECT_EQ(o.name, "value");
  ASSERT_FALSE(fs.Parse({"-yn", "v2"}));
  EXPECT_EQ(o.name, "v2");
  ASSERT_FALSE(fs.Parse({"-n=v3", "-"}));
  EXPECT_EQ(o.name, "v3");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"-"});
}

// The texts show how the flag is named in errors: "-y, --yes" when it has a one-letter form,
// "--count" otherwise. For "-yx", only the unknown letter is reported, as "-x". "99999999999" fits
// in int64 but fails for --count, so the range check follows the int target's width.
TEST_F(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--jsn"}, "unknown flag: --jsn"},
      {{"--jsn=1"}, "unknown flag: --jsn"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-yx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--json=maybe"},
       "invalid argument \"maybe\" for \"--json\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"-y=no"},
       "invalid argument \"no\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"no\": invalid "
       "syntax"},
      {{"--count", "abc"},
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--count", "99999999999"},
       "invalid argument \"99999999999\" for \"--count\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"--big=1e3"},
       "invalid argument \"1e3\" for \"--big\" flag: strconv.ParseInt: parsing \"1e3\": invalid "
       "syntax"},
      {{"--rate-limit=fast"},
       "invalid argument \"fast\" for \"--rate-limit\" flag: strconv.ParseFloat: parsing \"fast\": "
       "invalid syntax"},
      {{"--timeout", "abc"},
       "invalid argument \"abc\" for \"--timeout\" flag: time: invalid duration \"abc\""},
      // The next word is taken as the value, even when it looks like a flag.
      {{"--timeout", "--json"},
       "invalid argument \"--json\" for \"--timeout\" flag: time: invalid duration \"--json\""},
      {{"--field", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--field\" flag: parse error on line 1, column 2: bare \" "
       "in non-quoted-field"},
  };
  // Each case builds a fresh set and Opts, so values or state from an earlier case cannot affect
  // the next one.
  for (const Case& c : cases) {
    FlagSet set;
    Opts opts;
    set.BoolVar(&opts.json, "json", false, "");
    set.BoolVarP(&opts.yes, "yes", 'y', false, "");
    set.StringVarP(&opts.name, "name", 'n', "", "");
    set.IntVar(&opts.count, "count", 0, "");
    set.Int64Var(&opts.big, "big", 0, "");
    set.Float64Var(&opts.rate, "rate-limit", 0, "");
    set.DurationVar(&opts.timeout, "timeout", 60s, "");
    set.StringSliceVar(&opts.fields, "field", {}, "");
    Error err = set.Parse(c.args);
    // The first argument labels a case whose Parse unexpectedly succeeded.
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.message(), c.message);
  }
}

// The fixture defines no help flag, so both forms give ErrHelp, matched with Is instead of by
// message.
TEST_F(FlagSetTest, UndefinedHelpIsAHelpRequest) {
  EXPECT_TRUE(fs.Parse({"--help"}).Is(ErrHelp()));
  EXPECT_TRUE(fs.Parse({"-h"}).Is(ErrHelp()));
}

// A duration prints in its normalized form, 60s as "1m0s" and zero as "0s". An empty string
// default prints as "", and an empty list as "[]".
TEST_F(FlagSetTest, DefaultTextsAndTypes) {
  struct Want {
    const char* name;
    const char* type;
    const char* def;
  } wants[] = {
      {"json", "bool", "false"},     {"name", "string", ""},          {"count", "int", "0"},
      {"big", "int64", "0"},         {"rate-limit", "float64", "0"},  {"timeout", "duration", "1m0s"},
      {"tag", "stringArray", "[]"},  {"field", "stringSlice", "[]"},
  };
  for (const Want& w : wants) {
    Flag* f = fs.Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->type(), w.type) << w.name;
    EXPECT_EQ(f->default_text(), w.def) << w.name;
  }
  std::chrono::nanoseconds zero{};
  FlagSet other;
  other.DurationVar(&zero, "max-age", 0s, "");
  EXPECT_EQ(other.Lookup("max-age")->default_text(), "0s");
}

// SetValue stores into the bound field but leaves changed() false, and ValueText prints 2m as
// "2m0s". Set, by contrast, marks the flag given. Changed on an unknown name is simply false.
TEST_F(FlagSetTest, SetValueDoesNotMarkGiven) {
  Flag* t = fs.Lookup("timeout");
  ASSERT_FALSE(t->SetValue("2m"));
  EXPECT_EQ(o.timeout, 2min);
  EXPECT_FALSE(t->changed());
  EXPECT_EQ(t->ValueText(), "2m0s");
  EXPECT_EQ(t->SetValue("abc").message(), "time: invalid duration \"abc\"");

  ASSERT_FALSE(fs.Set("json", "true"));
  EXPECT_TRUE(fs.Changed("json"));
  EXPECT_FALSE(fs.Changed("yes"));
  EXPECT_FALSE(fs.Changed("nope"));

  // Lists: the first value replaces the default, later ones append.
  std::vector<std::string> list = {"d"};
  FlagSet s2;
  Flag* l = s2.StringSliceVar(&list, "select", {"d"}, "");
  // Worked trace: the default {"d"} prints as "[d]". The first SetValue replaces it with a and b,
  // and the second appends c, giving "[a,b,c]".
  EXPECT_EQ(l->default_text(), "[d]");
  ASSERT_FALSE(l->SetValue("a,b"));
  ASSERT_FALSE(l->SetValue("c"));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l->ValueText(), "[a,b,c]");
}

// The child defines its own string json before borrowing the parent's set, so AddFlagSet skips the
// parent's bool json. "--json x" then stores x in the string, and the parent's bool stays false.
TEST_F(FlagSetTest, BorrowedFlagsAndShadowing) {
  FlagSet parent;
  bool pjson = false;
  parent.BoolVar(&pjson, "json", false, "parent json");
  FlagSet child;
  std::string local_json;
  child.StringVar(&local_json, "json", "", "child json");
  child.AddFlagSet(parent);
  ASSERT_FALSE(child.Parse({"--json", "x"}));
  EXPECT_EQ(local_json, "x");
  EXPECT_FALSE(pjson);
}

TEST_F(FlagSetTest, Usages) {
  fs.Lookup("count")->hidden = true;
  FlagSet small;
  bool b = false;
  std::string s;
  std::chrono::nanoseconds d{};
  // Expected layout: a "-c, " column, or four spaces when there is no one-letter form. Then the
  // name, followed by the type word except for bools. A backquoted usage word replaces the type
  // word and loses its backquotes. Non-zero defaults are appended, with strings quoted.
  // Continuation lines align with the usage column. Rows are sorted by name.
  small.BoolVarP(&b, "confirm", 'c', false, "Confirm removal");
  small.StringVar(&s, "data-source", "auto", "Data source");
  small.DurationVar(&d, "timeout", 60s, "Request `wait` time");
  small.StringVar(&s, "x", "", "two\nlines");
  EXPECT_EQ(small.FlagUsages(),
            "  -c, --confirm              Confirm removal\n"
            "      --data-source string   Data source (default \"auto\")\n"
            "      --timeout wait         Request wait time (default 1m0s)\n"
            "      --x string             two\n"
            "                             lines\n");
}

// ParseInt takes 0b, 0o and leading-0 octal prefixes, and underscores only between digits.
// INT64_MIN parses, but 2^63 overflows, and leading spaces or an empty string fail. ParseFloat
// takes hexadecimal only with a p exponent, so "0x10" fails, and overflow reports out of range.
TEST(ParseNumbers, GoSyntax) {
  EXPECT_EQ(*ParseInt("0b101"), 5);
  EXPECT_EQ(*ParseInt("0o17"), 15);
  EXPECT_EQ(*ParseInt("017"), 15);
  EXPECT_EQ(*ParseInt("1_000"), 1000);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  EXPECT_FALSE(ParseInt("_1"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt(" 1"));
  EXPECT_DOUBLE_EQ(*ParseFloat("1e3"), 1000);
  EXPECT_DOUBLE_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("-Inf"), -HUGE_VAL);
  EXPECT_DOUBLE_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_FALSE(ParseFloat("1e"));
  EXPECT_FALSE(ParseFloat("0x10"));
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_EQ(ParseFloat("1e999").error().message(),
            "strconv.ParseFloat: parsing \"1e999\": value out of range");
  EXPECT_EQ(FormatFloat(0), "0");
  EXPECT_EQ(FormatFloat(2.5), "2.5");
  // A million switches to exponent form with a two-digit exponent.
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
}

// Quoted fields may hold commas and doubled quotes, and empty input gives zero fields. The writer
// quotes any field with a comma, a quote or a leading space.
TEST(CSV, RoundTrip) {
  EXPECT_EQ(*ReadCSVRecord("a,\"b,c\",\"d\"\"e\""),
            (std::vector<std::string>{"a", "b,c", "d\"e"}));
  EXPECT_EQ(ReadCSVRecord("")->size(), 0u);
  EXPECT_EQ(WriteCSVRecord({"a", "b,c", "d\"e", " f"}), "a,\"b,c\",\"d\"\"e\",\" f\"");
}

}  // namespace
}  // namespace kelvrin::command
