/*
 * Checks the exact bytes writeDocument produces, from single scalars to nested documents, and how
 * it treats its callbacks. Apart from the deep chain at the end, a document is described as a
 * Tree, which documentOf flattens into the node list of a Document, and written joins the sink's
 * bytes into one string to compare with the expected text. The Document holds views into the Tree,
 * so the Tree must stay alive until the write is over. The later tests look at chunk sizes, a
 * throwing sink, the size told before the first byte, and nesting too deep for recursion.
 */
#include "yaml_writer.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "quote.h"

namespace {

using namespace std::string_literals;

// A tree of texts to build a Document from: a map when it has children, else a text.
struct Tree {
  // The key of this entry in its parent map; documentOf ignores it for the top node, which has no
  // key.
  std::string name;
  std::string text;
  // Kept in the order given, so a test can hand over unsorted entries. An empty list means a text,
  // so a map without entries cannot be expressed here.
  std::vector<Tree> children = {};
};

// Gives the node at `index` the entries of `tree`, then does the same for each entry.
void placeEntries(Document* doc, uint32_t index, const Tree& tree) {
  // A text keeps the default first and count of its node, which is how it differs from a map.
  if (tree.children.empty())
    return;
  // The entries are about to be appended, so the first one lands at the current end of the list.
  const uint32_t first = static_cast<uint32_t>(doc->nodes.size());
  // The node is reached by index each time, because the appends below may move the nodes and would
  // leave a reference dangling.
  doc->nodes[index].first = first;
  doc->nodes[index].count = static_cast<uint32_t>(tree.children.size());
  for (const Tree& child : tree.children)
    doc->nodes.push_back({child.name, child.text});
  // Descends only after all siblings are in place, since first and count describe one unbroken
  // run. For a top map {m: {p}, n} the nodes are 0 top, 1 m, 2 n, 3 p: top has first 1 and count
  // 2, and m has first 3 and count 1.
  for (size_t i = 0; i < tree.children.size(); ++i)
    placeEntries(doc, first + static_cast<uint32_t>(i), tree.children[i]);
}

// The document for `top`; it views into `top`'s strings, so `top` must outlive it.
Document documentOf(const Tree& top) {
  Document doc;
  // The top node must be node 0, as placeEntries starts from there.
  doc.nodes.push_back({"", top.text});
  placeEntries(&doc, 0, top);
  return doc;
}

// Everything writeDocument passes to its sink for `doc`.
std::string written(const Document& doc) {
  std::string out;
  // This picks the overload that takes the document by value, so the sorting happens in a copy and
  // the caller's document keeps its order.
  writeDocument(doc, [&out](std::string_view bytes) { out.append(bytes); });
  return out;
}

// s written n times over.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// A base64 text as a block at indent 2: lines of 70 characters, the last one shorter.
std::string base64Lines(std::string_view encoded) {
  std::string out;
  // substr cuts the last piece short. A length that is a multiple of 70 ends the loop without an
  // empty line: 140 characters give two lines.
  for (size_t at = 0; at < encoded.size(); at += 70)
    out += "  " + std::string(encoded.substr(at, 70)) + "\n";
  return out;
}

// The file for a top-level map with the given entries.
std::string written(const std::vector<Tree>& entries) {
  // The temporary Tree lives until the end of this full expression, so the views in the document
  // stay valid while it is written.
  return written(documentOf(Tree{"", "", entries}));
}

TEST(YamlWriterTest, WritesTheExampleFileOfEveryStyle) {
  // The entries are shuffled on purpose: the expected text is in key order, where digits compare
  // as numbers. a2 comes before a10, while a comparison byte by byte would put a10 right after a1.
  const std::vector<Tree> entries = {
    {"a17", "a\tb"}, {"a3", "a "}, {"a29", "\n"}, {"a10", "yes"}, {"a22", "a\nb\n"},
    {"a5", "'q'"}, {"a14", "2022-13-5"}, {"a28", "\xff\xfe"}, {"a1", "a b"}, {"a25", "\na"},
    {"a12", "1.2.3"}, {"a19", "\U0001F600"}, {"a8", "a: b"}, {"a27", ""}, {"a21", "a\nb"},
    {"a16", "127.0.0.1:2379"}, {"a2", " a"}, {"a24", "a \nb"}, {"a9", "a:b"}, {"a13", "2022-10-12"},
    {"a20", "\u00e9"}, {"a6", "#x"}, {"a26", " a\nb"}, {"a11", "8080"}, {"a4", "it's"},
    {"a23", "a\n\n"}, {"a15", "12:30"}, {"a7", "a#b"}, {"a18", "a\r\nb"},
  };
  EXPECT_EQ("a1: a b\n"
            "a2: ' a'\n"
            "a3: 'a '\n"
            "a4: it's\n"
            "a5: '''q'''\n"
            "a6: '#x'\n"
            "a7: a#b\n"
            "a8: 'a: b'\n"
            "a9: a:b\n"
            "a10: \"yes\"\n"
            "a11: \"8080\"\n"
            "a12: 1.2.3\n"
            "a13: \"2022-10-12\"\n"
            "a14: 2022-13-5\n"
            "a15: \"12:30\"\n"
            "a16: 127.0.0.1:2379\n"
            "a17: \"a\\tb\"\n"
            "a18: \"a\\r\\nb\"\n"
            "a19: \"\\U0001F600\"\n"
            "a20: \u00e9\n"
            "a21: |-\n  a\n  b\n"
            "a22: |\n  a\n  b\n"
            "a23: |+\n  a\n\n"
            "a24: \"a \\nb\"\n"
            "a25: |2-\n\n  a\n"
            "a26: |2-\n   a\n  b\n"
            "a27: \"\"\n"
            "a28: !!binary //4=\n"
            "a29: |2+\n\n",
            written(entries));
}

TEST(YamlWriterTest, WritesNestedMapsOfATypicalExport) {
  const Tree config = {"config", "", {
    {"db", "", {{"opts", ""}, {"host", "db1"}}},
    {"app", "", {{"port", "8080"}, {"name", "billing api"}, {"motd", "Hello\nWorld\n"}}},
  }};
  // Each map is sorted on its own: app comes before db, and motd before name and port, although
  // the tree lists them otherwise. The block text of motd sits two columns deeper than its key.
  EXPECT_EQ("services:\n"
            "  config:\n"
            "    app:\n"
            "      motd: |\n"
            "        Hello\n"
            "        World\n"
            "      name: billing api\n"
            "      port: \"8080\"\n"
            "    db:\n"
            "      host: db1\n"
            "      opts: \"\"\n",
            written({{"services", "", {config}}}));
}

TEST(YamlWriterTest, WritesADocumentWithoutKeysAsAnEmptyText) {
  EXPECT_EQ("\"\"\n", written(documentOf(Tree{})));
}

// Texts whose written form stays on the line of their key.
struct FlowCase {
  std::string text;
  std::string form;
};

// Checks each text as the value and as the key of a one-entry map.
void expectFlowForms(const std::vector<FlowCase>& cases) {
  for (const FlowCase& c : cases) {
    // The form has to be the same in both positions, so a text whose key would need the explicit
    // "? " form does not belong in these lists.
    EXPECT_EQ("k: " + c.form + "\n", written({{"k", c.text}})) << quoted(c.text);
    EXPECT_EQ(c.form + ": v\n", written({{c.text, "v"}})) << quoted(c.text);
  }
}

TEST(YamlWriterTest, QuotesTextsThatAPlainScalarWouldMisread) {
  // These texts are strings in any reading, but their first character, an outer space, a ": " or a
  // " #" would break a plain scalar. Single quotes suffice, and a quote inside them is doubled:
  // "it's " becomes 'it''s '.
  expectFlowForms({
    {"#x", "'#x'"}, {"*x", "'*x'"}, {"@x", "'@x'"}, {"%x", "'%x'"}, {"[a]", "'[a]'"}, {"]x", "']x'"}, {"}x", "'}x'"},
    {"{b}", "'{b}'"}, {"- a", "'- a'"}, {"---", "'---'"}, {"...x", "'...x'"}, {"a #b", "'a #b'"},
    {"-", "'-'"}, {"?", "'?'"}, {":", "':'"}, {"? x", "'? x'"}, {"a:", "'a:'"}, {"a: b", "'a: b'"},
    {"!x", "'!x'"}, {"&x", "'&x'"}, {"|x", "'|x'"}, {">x", "'>x'"}, {"`x", "'`x'"}, {",x", "',x'"},
    {"\"x", "'\"x'"}, {" a", "' a'"}, {"a ", "'a '"}, {"it's ", "'it''s '"},
  });
}

TEST(YamlWriterTest, LeavesTextsPlainWhenNothingBarsIt) {
  // Many of these are near misses of the texts that must be double-quoted: month 13, a 60 after
  // the colon, or a number too large for a double. The largest double is about
  // 1.7976931348623157e308; a last digit of 9 rounds past it and stays plain, while a last digit
  // of 8 rounds back to it and is quoted in the next test.
  expectFlowForms({
    {"a#b", "a#b"}, {"a:b", "a:b"}, {"-a", "-a"}, {"?x", "?x"}, {":x", ":x"}, {"a[b]", "a[b]"},
    {"a,b", "a,b"}, {"it's", "it's"}, {"a\\b", "a\\b"}, {"+", "+"}, {"<<<", "<<<"}, {"==", "=="},
    {"0x", "0x"}, {"1.2.3", "1.2.3"}, {"12:60", "12:60"}, {"1:2:3x", "1:2:3x"}, {"2022-13-5", "2022-13-5"},
    {"20222-1-5", "20222-1-5"}, {"2001-12-14T21:59:43z", "2001-12-14T21:59:43z"}, {"1e400", "1e400"},
    {".5e400", ".5e400"}, {"_1", "_1"}, {"1.7976931348623159e308", "1.7976931348623159e308"},
    {"0X1_0000_0000_0000_0000", "0X1_0000_0000_0000_0000"}, {"0b-2", "0b-2"}, {"0B-1", "0B-1"},
    {"tRUE", "tRUE"}, {"oN", "oN"}, {"nULL", "nULL"},
    {"\u00e9t\u00e9", "\u00e9t\u00e9"}, {"a\u00a0b", "a\u00a0b"}, {"\u00a0a\u00a0", "\u00a0a\u00a0"},
  });
}

TEST(YamlWriterTest, DoubleQuotesTextsThatReadAsOtherTypes) {
  // Unquoted, these would come back as a boolean, null, number, date or merge key. Overflow and
  // underflow differ: 1e-400 is quoted although it is too small for a double, while 1e400 stays
  // plain. The spelling counts too, as 1.0e+400 is quoted.
  expectFlowForms({
    {"", "\"\""}, {"true", "\"true\""}, {"True", "\"True\""}, {"yes", "\"yes\""}, {"on", "\"on\""},
    {"y", "\"y\""}, {"NO", "\"NO\""}, {"null", "\"null\""}, {"~", "\"~\""}, {"-.inf", "\"-.inf\""},
    {".NaN", "\".NaN\""}, {"8080", "\"8080\""}, {"-5", "\"-5\""}, {"1.5", "\"1.5\""}, {"1e3", "\"1e3\""},
    {"0x1F", "\"0x1F\""}, {"0o17", "\"0o17\""}, {"0O17", "\"0O17\""}, {"017", "\"017\""}, {"08", "\"08\""},
    {"1_000", "\"1_000\""}, {"+1", "\"+1\""}, {"-0", "\"-0\""}, {"1.", "\"1.\""}, {"-.5", "\"-.5\""},
    {".5", "\".5\""}, {".25e3", "\".25e3\""}, {"+.5e-3", "\"+.5e-3\""}, {"1e-400", "\"1e-400\""},
    {"1.7976931348623158e308", "\"1.7976931348623158e308\""}, {"0xFFFFFFFFFFFFFFFF", "\"0xFFFFFFFFFFFFFFFF\""},
    {"-0x8000000000000000", "\"-0x8000000000000000\""}, {"0b-101", "\"0b-101\""}, {"0o+17", "\"0o+17\""},
    {"0b1_01", "\"0b1_01\""}, {"99999999999999999999", "\"99999999999999999999\""},
    {"2022-1-5", "\"2022-1-5\""}, {"2022-1-5 10:00:00", "\"2022-1-5 10:00:00\""},
    {"2022-1-5T10:00:00Z", "\"2022-1-5T10:00:00Z\""}, {"2022-1-5t10:0:0.5+01:00", "\"2022-1-5t10:0:0.5+01:00\""},
    {"2022-1-5 10:00:00,25", "\"2022-1-5 10:00:00,25\""}, {"2000-02-29", "\"2000-02-29\""},
    {"2024-2-29", "\"2024-2-29\""}, {"12:30", "\"12:30\""}, {"1:2:3", "\"1:2:3\""}, {"-1_2:30", "\"-1_2:30\""},
    {"1:2.5_", "\"1:2.5_\""},
    // PyYAML's YAML 1.1 forms: whatever the digits say, it reads them as another type or refuses the file.
    {"<<", "\"<<\""}, {"=", "\"=\""}, {"2022-02-29", "\"2022-02-29\""}, {"1900-02-29", "\"1900-02-29\""},
    {"2022-1-5T10:00:00", "\"2022-1-5T10:00:00\""}, {"2022-1-5 24:00:00", "\"2022-1-5 24:00:00\""},
    {"2022-1-5T10:00:00+1:00", "\"2022-1-5T10:00:00+1:00\""}, {"2001-12-14T21:59:43+5", "\"2001-12-14T21:59:43+5\""},
    {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""}, {"2001-12-14  21:59:43", "\"2001-12-14  21:59:43\""},
    {"0x1_0000_0000_0000_0000", "\"0x1_0000_0000_0000_0000\""}, {"-0x8000000000000001", "\"-0x8000000000000001\""},
    {"+0xFFFFFFFFFFFFFFFF", "\"+0xFFFFFFFFFFFFFFFF\""}, {"0b_", "\"0b_\""}, {"0x_", "\"0x_\""}, {"0_", "\"0_\""},
    {"._5", "\"._5\""}, {"1.0e+400", "\"1.0e+400\""},
  });
}

TEST(YamlWriterTest, EscapesWhatIsNotPrintableInDoubleQuotes) {
  struct Case { std::string text; std::string form; };
  const Case cases[] = {
    {"a\tb", "\"a\\tb\""}, {"\t", "\"\\t\""}, {"a\0b"s, "\"a\\0b\""}, {"\x07\x08\x0b\x0c\x1b", "\"\\a\\b\\v\\f\\e\""},
    {"\x01\x7f", "\"\\x01\\x7F\""}, {"\r", "\"\\r\""}, {"a\u0085b", "\"a\\Nb\""}, {"\u0080", "\"\\x80\""},
    {"\ufeffa", "\"\\uFEFFa\""}, {"\ufffe", "\"\\uFFFE\""}, {"\U0001F600", "\"\\U0001F600\""},
    {"\"\t", "\"\\\"\\t\""}, {"\\\t", "\"\\\\\\t\""}, {"\u00a0\t\u00e9", "\"\u00a0\\t\u00e9\""},
    // U+2028 and U+2029 are escaped wherever they occur, so that every reader reads them back.
    {"a\u2028b", "\"a\\Lb\""}, {"a\u2029", "\"a\\P\""}, {"\u2028", "\"\\L\""},
  };
  // Checked as values only, because a key containing a carriage return takes the explicit form, as
  // a\rb does in a later test.
  for (const Case& c : cases)
    EXPECT_EQ("k: " + c.form + "\n", written({{"k", c.text}})) << quoted(c.text);
  // Escaped, U+2028 and U+2029 keep a key on one line, so it stays simple.
  EXPECT_EQ("\"a\\Lb\": v\n", written(std::vector<Tree>{{"a\u2028b", "v"}}));
}

TEST(YamlWriterTest, ChoosesBetweenLiteralBlockAndDoubleQuotesForLines) {
  struct Case { std::string text; std::string form; };
  // The header follows from both ends of the text. A leading space, tab or line break adds the
  // indentation digit 2. No final line break gives "-", one after some content gives no sign, and
  // more give "+". A space before a line break or at the end, or a character that needs an escape,
  // rules the block out; a tab before a line break does not.
  const Case cases[] = {
    {"a\nb", "|-\n  a\n  b\n"},
    {"a\nb\n", "|\n  a\n  b\n"},
    {"a\n\n\n", "|+\n  a\n\n\n"},
    {"\n\n", "|2+\n\n\n"},
    {"\na\n", "|2\n\n  a\n"},
    {"  a\n b", "|2-\n    a\n   b\n"},
    {"\ta\nb", "|2-\n  \ta\n  b\n"},
    {"a\t\n\tb\n", "|\n  a\t\n  \tb\n"},
    {"#a\n- b: c\n", "|\n  #a\n  - b: c\n"},
    {"yes\n", "|\n  yes\n"},
    {"a\nb ", "\"a\\nb \"\n"},
    {" \n", "\" \\n\"\n"},
    {"a\r\n", "\"a\\r\\n\"\n"},
    {"a\n\u0085", "\"a\\n\\N\"\n"},
    {"a\nb\u2028", "\"a\\nb\\L\"\n"},
    {"a\n\U0001F600", "\"a\\n\\U0001F600\"\n"},
  };
  // The form carries its own final line break here, since a block's trailing line breaks are part
  // of what is tested.
  for (const Case& c : cases)
    EXPECT_EQ("k: " + c.form, written({{"k", c.text}})) << quoted(c.text);
}

TEST(YamlWriterTest, IndentsBlockContentUnderNestedEntries) {
  // The digit 2 counts from the indentation of the key, not from column 0: k stands at column 4,
  // so the content starts at 6 and the text's own leading space makes it 7. The blank line gets no
  // indentation. The 55 bytes of l encode to 76 characters, split into 70 and 6.
  EXPECT_EQ("m:\n"
            "  p:\n"
            "    k: |2-\n"
            "       a\n"
            "\n"
            "      b\n"
            "    l: !!binary |\n"
            "      " + std::string(70, 'A') + "\n"
            "      AA/w==\n",
            written({{"m", "", {{"p", "", {{"l", std::string(54, '\0') + "\xff"}, {"k", " a\n\nb"}}}}}}));
}

TEST(YamlWriterTest, WritesInvalidUtf8AsBase64) {
  // 51 bytes encode to 68 characters, which stay on the line; 52 bytes to 72, which take a block.
  // "\xff" followed by "a"s encodes as "/2Fh" followed by "YWFh" for every further "aaa".
  const std::string bytes51 = "\xff" + std::string(50, 'a');
  // The split at 70 ignores base64's groups of four: 72 characters leave "YQ" at the end of the
  // first line and "==" alone on the second.
  const std::string bytes52 = "\xff" + std::string(51, 'a');
  // 105 bytes encode to 140 characters, exactly two full lines, so no empty third line may follow.
  const std::string bytes105 = "\xff" + std::string(104, 'a');
  // 12,003 bytes encode to 16,004 characters: 228 full lines and one of 44.
  const std::string bytes12003 = "\xff" + std::string(12002, 'a');
  struct Case { std::string text; std::string form; };
  // Besides stray bytes, the invalid texts include a sequence cut off after its lead byte (a\xc3)
  // and an encoded surrogate (\xed\xa0\x80).
  const Case cases[] = {
    {"\xff", "!!binary /w==\n"},
    {"\xff\xfe", "!!binary //4=\n"},
    {"\xff\xfe\xfd", "!!binary //79\n"},
    {"a\xc3", "!!binary YcM=\n"},
    {"\xed\xa0\x80", "!!binary 7aCA\n"},
    {bytes51, "!!binary /2Fh" + repeated("YWFh", 16) + "\n"},
    {bytes52, "!!binary |\n  /2Fh" + repeated("YWFh", 16) + "YQ\n  ==\n"},
    {bytes105, "!!binary |\n  /2Fh" + repeated("YWFh", 16) + "YW\n  Fh" + repeated("YWFh", 17) + "\n"},
    // 12,003 bytes are encoded a piece at a time; the lines run on across the pieces.
    {bytes12003, "!!binary |\n" + base64Lines("/2Fh" + repeated("YWFh", 4000))},
  };
  for (const Case& c : cases)
    EXPECT_EQ("k: " + c.form, written({{"k", c.text}})) << quoted(c.text);
}

TEST(YamlWriterTest, WritesKeysByTheRulesOfValues) {
  // Order goes by the key's text, not its written form: k precedes "true" even though a quote
  // character sorts before a letter.
  EXPECT_EQ("\"\": x\n"
            "k: v\n"
            "\"true\": \"1\"\n",
            written({{"true", "1"}, {"", "x"}, {"k", "v"}}));
  // The binary key comes first although its bytes are greater than the letter a, so key order is
  // not plain byte order.
  EXPECT_EQ("!!binary //4=: v\n"
            "'a: b':\n"
            "  \"a\\tb\": x\n",
            written({{"a: b", "", {{"a\tb", "x"}}}, {"\xff\xfe", "v"}}));
}

TEST(YamlWriterTest, WritesLongAndMultiLineKeysInTheExplicitForm) {
  const std::string letters128(128, 'k');
  const std::string letters129(129, 'k');
  // 64 + 2 + 62 bytes but only 127 characters. With one more letter it has 128 characters and 129
  // bytes and must turn explicit, which shows that the limit of 128 counts bytes.
  const std::string bytes128 = std::string(64, 'e') + "\u00e9" + std::string(62, 'e');
  const std::string bytes129 = bytes128 + "e";
  const std::string invalid51 = "\xff" + std::string(50, 'a');  // 68 base64 characters
  const std::string invalid52 = "\xff" + std::string(51, 'a');  // 72: a block, so not a simple key
  const std::string encoded51 = "/2Fh" + repeated("YWFh", 16);
  const std::string encoded52 = encoded51 + "YQ==";
  struct Case { std::string key; std::string form; };
  // A key containing LF or CR is explicit even when its escaped form fits on one line, as with
  // a\rb. For base64 the written form decides: 68 characters stay simple, while a block does not.
  const Case cases[] = {
    {letters128, letters128 + ": v\n"},
    {letters129, "? " + letters129 + "\n: v\n"},
    {bytes128, bytes128 + ": v\n"},
    {bytes129, "? " + bytes129 + "\n: v\n"},
    {"a\nb", "? |-\n  a\n  b\n: v\n"},
    {"a\n", "? |\n  a\n: v\n"},
    {"a\rb", "? \"a\\rb\"\n: v\n"},
    {"a \nb", "? \"a \\nb\"\n: v\n"},
    {invalid51, "!!binary " + encoded51 + ": v\n"},
    {invalid52, "? !!binary |\n  " + encoded52.substr(0, 70) + "\n  " + encoded52.substr(70) + "\n: v\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.form, written({{c.key, "v"}})) << quoted(c.key);
}

TEST(YamlWriterTest, StartsAMapValueOnTheColonLineOfAnExplicitKey) {
  const std::string long129(129, 'k');
  // The first entry in key order follows ": " directly, and the next one is indented two columns
  // to line up with it.
  EXPECT_EQ("? " + long129 + "\n"
            ": a: x\n"
            "  b: z\n",
            written({{long129, "", {{"b", "z"}, {"a", "x"}}}}));
  // The same rule one level down: the inner explicit key starts on the colon line of the outer
  // one, and its own colon and its sibling e align with that inner "?" at column 4.
  EXPECT_EQ("top:\n"
            "  ? |-\n"
            "    a\n"
            "    b\n"
            "  : ? |-\n"
            "      c\n"
            "      d\n"
            "    : |\n"
            "      x\n"
            "    e:\n"
            "      f: g\n"
            "  z: \"\"\n",
            written({{"top", "", {{"z", ""}, {"a\nb", "", {{"e", "", {{"f", "g"}}}, {"c\nd", "x\n"}}}}}}));
}

// A sink that keeps what it is given and throws on a chosen call.
struct FailingSink {
  // Counted from 1; with 0 the sink never throws, because calls is raised before it is compared.
  int failOnCall = 0;
  int calls = 0;
  std::string received = {};
};

TEST(YamlWriterTest, HandsTheOutputOverInBoundedChunksAndFlushesItAll) {
  std::vector<Tree> entries;
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    // Starting at 10000 gives all keys five digits, so the order of generation is also the key
    // order and expected can be built in the same loop.
    const std::string key = "k" + std::to_string(10000 + i);
    entries.push_back({key, std::string(30, 'v')});
    expected += key + ": " + std::string(30, 'v') + "\n";
  }
  // Reversed, so that the output matches only if the writer sorts.
  std::reverse(entries.begin(), entries.end());
  // Kept in a named variable because doc views into its strings.
  const Tree top = {"", "", entries};
  const Document doc = documentOf(top);
  std::vector<size_t> chunkSizes;
  std::string out;
  writeDocument(doc, [&](std::string_view bytes) {
    chunkSizes.push_back(bytes.size());
    out.append(bytes);
  });
  EXPECT_EQ(expected, out);
  // Each line has 39 bytes, so the 156,000 bytes cannot fit into one chunk of 64 KiB. Stopping
  // here on failure also keeps max_element below from being dereferenced on an empty list.
  ASSERT_GT(chunkSizes.size(), 1u);
  EXPECT_LE(*std::max_element(chunkSizes.begin(), chunkSizes.end()), 64u * 1024);
}

TEST(YamlWriterTest, PassesASinkFailureOnWithTheEarlierBytesDelivered) {
  std::vector<Tree> entries;
  for (int i = 0; i < 4000; ++i)
    entries.push_back({"k" + std::to_string(i), std::string(30, 'v')});
  const Tree top = {"", "", entries};
  const Document doc = documentOf(top);
  // The output is about 150,000 bytes, more than two chunks of 65,536, so a second call is certain
  // to come.
  for (int failOnCall : {1, 2}) {
    FailingSink sink{failOnCall};
    // The counters are captured by reference because std::function copies the lambda; the checks
    // below need the values the writer's copy changed.
    auto write = [&sink](std::string_view bytes) {
      if (++sink.calls == sink.failOnCall)
        throw Error("disk full");
      sink.received.append(bytes);
    };
    try {
      writeDocument(doc, write);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ("disk full", e.what());
    }
    // The throwing call is the last one: the writer must not retry or flush the rest on its way
    // out.
    EXPECT_EQ(failOnCall, sink.calls);
    // The failing call's bytes are not recorded, so failing on call 2 leaves exactly the first
    // chunk, which must be full.
    EXPECT_EQ(failOnCall == 1 ? 0u : 64u * 1024, sink.received.size());
  }
  // Three bytes never fill a chunk, so this covers a failure while the remainder is handed over.
  EXPECT_THROW(writeDocument(documentOf(Tree{}), [](std::string_view) { throw Error("closed"); }), Error);
}

TEST(YamlWriterTest, TellsTheSizeBeforeTheFirstByteAndStopsWhenTold) {
  // Unsorted maps, every style, a binary text of several pieces, nesting, and the empty document.
  const Tree cases[] = {
    {"", "", {{"b", "", {{"k10", "a\nb"}, {"k9", "\xff" + std::string(9000, 'x')}}}, {"a", "yes"}}},
    {"", "", {{"m", "", {{"a\nb", "", {{"x", "1"}}}}}}},
    {},
  };
  for (const Tree& top : cases) {
    Document doc = documentOf(top);
    std::vector<std::string> events;
    std::string out;
    // The pointer overload sorts doc in place, so the comparison below builds a new document from
    // the tree.
    writeDocument(
        &doc, [&](uint64_t size) { events.push_back("ready " + std::to_string(size)); },
        [&](std::string_view bytes) {
          events.push_back("bytes");
          out.append(bytes);
        });
    // One size and at least one chunk must have been reported; front() below needs a non-empty
    // list.
    ASSERT_GE(events.size(), 2u);
    // Being first in the list shows that the size came before any byte, and it must equal the
    // number of bytes that followed.
    EXPECT_EQ("ready " + std::to_string(out.size()), events.front());
    EXPECT_EQ(out, written(documentOf(top)));

    Document again = documentOf(top);
    bool wrote = false;
    // An error from the size callback has to reach the caller with the sink untouched.
    EXPECT_THROW(writeDocument(
                     &again, [](uint64_t) { throw Error("no room"); }, [&](std::string_view) { wrote = true; }),
                 Error);
    EXPECT_FALSE(wrote);
  }
}

// What a deep write running on its own thread reports back.
struct DeepWrite {
  // Not owned; the document must live until the thread has been joined.
  const Document* doc = nullptr;
  size_t bytes = 0;
  std::string tail = {};
};

// Thread body: writes the document, keeping the byte count and the last bytes.
void* writeDeep(void* arg) {
  DeepWrite* run = static_cast<DeepWrite*>(arg);
  writeDocument(*run->doc, [run](std::string_view bytes) {
    run->bytes += bytes.size();
    // The output is about 400 MB, so only its count and its last 64 bytes are kept. A chunk may be
    // far longer than 64 bytes, hence append first and trim from the front.
    run->tail.append(bytes);
    if (run->tail.size() > 64)
      run->tail.erase(0, run->tail.size() - 64);
  });
  return nullptr;
}

TEST(YamlWriterTest, WritesDeeplyNestedMapsOnASmallStack) {
  // A chain of 20000 maps on a 256 KiB stack: even a small call frame per level would not fit.
  constexpr uint32_t kDepth = 20000;
  Document doc;
  // Node i is a map whose single entry is node i + 1. The chain is laid out by hand because
  // placeEntries recurses once per level.
  for (uint32_t i = 0; i < kDepth; ++i)
    doc.nodes.push_back({"a", "", i + 1, 1});
  doc.nodes.push_back({"a", "x"});
  DeepWrite run{&doc};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 262,144 bytes over 20,000 levels leave about 13 bytes a level.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // Must stop the test on failure, as there would be no thread to join.
  ASSERT_EQ(0, pthread_create(&thread, &attr, writeDeep, &run));
  // The thread uses run and doc from this stack frame, and its results may be read only after the
  // join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Line i (from 0) is 2*i spaces and "a:" LF; the last, at depth kDepth - 1, is "a: x" LF.
  EXPECT_EQ(size_t{kDepth} * (kDepth - 1) + (kDepth - 1) * 3 + 5, run.bytes);
  // The tail is 64 bytes long: the 5 bytes of the last line's text and the 59 nearest of its
  // 39,998 spaces.
  EXPECT_EQ(std::string(59, ' ') + "a: x\n", run.tail);
}

}  // namespace
