/*
 * Checks the option parser and the usage text against tables of argument lists and expected
 * outcomes. Each case parses into an Options of its own, so nothing carries over between cases or
 * tests. Calls that pass no flag set exercise keyloom's options, and those that pass kSyncFlags
 * exercise keyloom-sync's. The small helpers build expected option sets and make a failing case
 * readable.
 */
#include "flags.h"

#include <tuple>

#include <gtest/gtest.h>

namespace {

// The fields of o, so that whole option sets compare and print in one assertion.
auto fields(const Options& o) {
  // Only keyloom's six options are compared. The list `named` has to stay out: parsing fills it,
  // while the expected sets made by defaultsWith leave it empty.
  return std::make_tuple(o.etcd, o.file, o.import, o.normalize, o.prefix, o.timeout);
}

// Options{} with the changes made by edit.
template <typename Edit>
Options defaultsWith(Edit edit) {
  // Starting from the same initial values as the Options each case parses into means an expected
  // set states only what the arguments change.
  Options o;
  edit(&o);
  return o;
}

// Joins args for failure messages.
std::string joined(const std::vector<std::string>& args) {
  // The brackets keep empty arguments visible: {"", "-import"} prints as [][-import].
  std::string s;
  for (const std::string& a : args)
    s += "[" + a + "]";
  return s;
}

TEST(FlagsTest, ParsesOptionsUntilTheFirstOperand) {
  struct Case { std::vector<std::string> args; Options expected; };
  // A string option takes the next argument whatever it looks like, so "-etcd" "-file" sets etcd
  // to "-file", and only the first "=" separates name from value. A boolean takes a value only
  // after "=": in "-import" "false" the word "false" is the first operand, which ends the options
  // and leaves the -file behind it unread.
  const Case cases[] = {
    {{}, Options{}},
    {{"-etcd", "host:1"}, defaultsWith([](Options* o) { o->etcd = "host:1"; })},
    {{"--etcd=host:1"}, defaultsWith([](Options* o) { o->etcd = "host:1"; })},
    {{"-etcd=a=b"}, defaultsWith([](Options* o) { o->etcd = "a=b"; })},
    {{"-etcd="}, defaultsWith([](Options* o) { o->etcd = ""; })},
    {{"-etcd", "-file"}, defaultsWith([](Options* o) { o->etcd = "-file"; })},
    {{"-file", "a.yml", "--file", "b.yml"}, defaultsWith([](Options* o) { o->file = "b.yml"; })},
    {{"-prefix", "/p", "-timeout", "1m30s"}, defaultsWith([](Options* o) {
       o->prefix = "/p";
       // Durations count nanoseconds: 1m30s is 90 seconds, hence 90'000'000'000.
       o->timeout = 90'000'000'000;
     })},
    {{"--timeout=-2s"}, defaultsWith([](Options* o) { o->timeout = -2'000'000'000; })},
    {{"-import", "false", "-file", "other.yml"}, defaultsWith([](Options* o) { o->import = true; })},
    {{"-normalize=false"}, defaultsWith([](Options* o) { o->normalize = false; })},
    {{"-import=T", "-normalize=0"}, defaultsWith([](Options* o) {
       o->import = true;
       o->normalize = false;
     })},
    {{"--import=True", "-import=FALSE"}, Options{}},
    {{"--", "-import"}, Options{}},
    {{"-", "-import"}, Options{}},
    {{"", "-import"}, Options{}},
    {{"x", "-import"}, Options{}},
    {{"-file", "f", "rest", "-bogus"}, defaultsWith([](Options* o) { o->file = "f"; })},
  };
  for (const Case& c : cases) {
    Options options;
    const ParseResult result = parseFlags(c.args, &options);
    EXPECT_EQ(ParseStatus::Parsed, result.status) << joined(c.args) << " " << result.message;
    EXPECT_EQ(fields(c.expected), fields(options)) << joined(c.args);
  }
}

TEST(FlagsTest, LeavesUnnamedOptionsAlone) {
  Options options;
  options.etcd = "e";
  options.normalize = false;
  // These values all differ from the defaults, so a parser that reset unnamed options would be
  // caught.
  options.timeout = 1;
  const Options before = options;
  EXPECT_EQ(ParseStatus::Parsed, parseFlags({"-import"}, &options).status);
  // import is the one field the arguments may change; putting its old value back lets a single
  // comparison cover the rest.
  options.import = before.import;
  EXPECT_EQ(fields(before), fields(options));
}

TEST(FlagsTest, RecordsWhichOptionsTheCommandLineNamed) {
  Options o;
  // -etcd is given its default value here and must still be recorded, because comparing values
  // could not tell that it was named.
  ASSERT_EQ(ParseStatus::Parsed, parseFlags({"-etcd", "127.0.0.1:2379", "--import", "-timeout=1s", "x"}, &o).status);
  EXPECT_EQ((std::vector<std::string>{"etcd", "import", "timeout"}), o.named);
}

TEST(FlagsTest, ReportsBadArguments) {
  struct Case { std::vector<std::string> args; const char* message; };
  // Messages show the option with one dash and without its value, so "--x=1" is reported as -x.
  // Reading stops at the first bad argument, which is why -bogus wins over the -help behind it. In
  // the raw strings \x01 is four visible characters, while the argument holds the single byte 1,
  // so the message must escape it.
  const Case cases[] = {
    {{"---x"}, "bad flag syntax: ---x"},
    {{"-=x"}, "bad flag syntax: -=x"},
    {{"--=x"}, "bad flag syntax: --=x"},
    {{"-="}, "bad flag syntax: -="},
    {{"-H"}, "flag provided but not defined: -H"},
    {{"-Import"}, "flag provided but not defined: -Import"},
    {{"--x=1"}, "flag provided but not defined: -x"},
    {{"-file", "f", "-bogus", "-help"}, "flag provided but not defined: -bogus"},
    {{"-import=yes"}, R"(invalid boolean value "yes" for -import: parse error)"},
    {{"-import="}, R"(invalid boolean value "" for -import: parse error)"},
    {{"--normalize=\x01"}, R"(invalid boolean value "\x01" for -normalize: parse error)"},
    {{"-timeout", "5", "s"}, R"(invalid value "5" for flag -timeout: parse error)"},
    {{"-timeout="}, R"(invalid value "" for flag -timeout: parse error)"},
    {{"-etcd"}, "flag needs an argument: -etcd"},
    {{"--timeout"}, "flag needs an argument: -timeout"},
  };
  for (const Case& c : cases) {
    Options options;
    const ParseResult result = parseFlags(c.args, &options);
    EXPECT_EQ(ParseStatus::Failed, result.status) << joined(c.args);
    EXPECT_EQ(c.message, result.message) << joined(c.args);
  }
}

TEST(FlagsTest, TakesOnlyTheWordsOfAChoice) {
  struct Case { std::vector<std::string> args; ParseStatus status; std::string color; std::string message; };
  // The words are matched with their case, so "Always" fails, and when the option is repeated the
  // last value wins.
  const Case cases[] = {
    {{}, ParseStatus::Parsed, "auto", ""},
    {{"-color", "always"}, ParseStatus::Parsed, "always", ""},
    {{"--color=never"}, ParseStatus::Parsed, "never", ""},
    {{"-color=always", "-color", "auto"}, ParseStatus::Parsed, "auto", ""},
    {{"-color", "yes"}, ParseStatus::Failed, "", R"(invalid value "yes" for flag -color: not one of auto|always|never)"},
    {{"-color="}, ParseStatus::Failed, "", R"(invalid value "" for flag -color: not one of auto|always|never)"},
    {{"-color", "Always"}, ParseStatus::Failed, "",
     R"(invalid value "Always" for flag -color: not one of auto|always|never)"},
    {{"-color"}, ParseStatus::Failed, "", "flag needs an argument: -color"},
  };
  for (const Case& c : cases) {
    Options options = defaultOptions(kSyncFlags);
    const ParseResult result = parseFlags(c.args, &options, kSyncFlags);
    EXPECT_EQ(c.status, result.status) << joined(c.args);
    EXPECT_EQ(c.message, result.message) << joined(c.args);
    // The colour is compared only after a successful parse; the failing cases demand nothing of
    // what the options hold then.
    if (c.status == ParseStatus::Parsed) {
      EXPECT_EQ(c.color, options.color) << joined(c.args);
    }
  }
}

TEST(FlagsTest, CollectsEveryRedactGlob) {
  Options options = defaultOptions(kSyncFlags);
  EXPECT_TRUE(options.redact.empty());
  // Unlike -file or -color, a repeated -redact adds to the list instead of replacing it, in both
  // spellings and with another option in between.
  const ParseResult result =
      parseFlags({"-redact", "/**/password", "-file", "a.yml", "--redact=/app/*_token"}, &options, kSyncFlags);
  EXPECT_EQ(ParseStatus::Parsed, result.status);
  EXPECT_EQ((std::vector<std::string>{"/**/password", "/app/*_token"}), options.redact);
}

TEST(FlagsTest, UsageNamesTheWordsOfAChoice) {
  const std::string usage = usageText("keyloom-sync", kSyncFlags);
  EXPECT_NE(std::string::npos, usage.find("  -color auto|always|never\n    \t")) << usage;
  // Besides the quoted default this pins the order, with -diff right after -color, and that a
  // boolean's line has no type word.
  EXPECT_NE(std::string::npos, usage.find("(default \"auto\")\n  -diff\n")) << usage;
}

TEST(FlagsTest, AsksForHelpOnAnyHelpSpelling) {
  // Help takes effect as soon as it is reached, so the -bogus behind -h is not reported, and a
  // value attached as in "-h=1" is no error.
  const std::vector<std::string> cases[] = {
    {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-h=1"}, {"--help="},
    {"-import", "-h"},
    {"-h", "-bogus"},
  };
  for (const std::vector<std::string>& args : cases) {
    Options options;
    EXPECT_EQ(ParseStatus::Help, parseFlags(args, &options).status) << joined(args);
  }
}

TEST(FlagsTest, UsageListsEveryOptionWithItsDefault) {
  // The whole text is compared, so spacing and order count too. String defaults are quoted, the
  // duration is not, and -import shows no default because it is false.
  EXPECT_EQ(
      "Usage of ./keyloom:\n"
      "  -etcd string\n"
      "    \tetcd endpoint (default \"127.0.0.1:2379\")\n"
      "  -file string\n"
      "    \tBootstrap yaml file (default \"file.yml\")\n"
      "  -import\n"
      "    \tImport data from etcd\n"
      "  -normalize\n"
      "    \tNormalize string data (default true)\n"
      "  -prefix string\n"
      "    \tPrefix for import (default \"/services/config\")\n"
      "  -timeout duration\n"
      "    \tetcd request timeout (default 3s)\n",
      usageText("./keyloom"));
}

}  // namespace
