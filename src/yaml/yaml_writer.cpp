#include "yaml_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ascii.h"
#include "base64.h"
#include "key_order.h"
#include "plain_safe.h"
#include "utf8.h"

// The export file is nested block mappings of texts. Each text gets one of five styles (plain,
// single-quoted, double-quoted, literal block, or base64 under the !!binary tag), chosen so that
// a YAML reader gives back that very text. Maps are written with an explicit stack of open maps,
// so key trees nested hundreds of thousands of levels deep do not exhaust the call stack.

namespace {

constexpr int32_t kNone = -1;                 // no code point: before the first or past the last
constexpr size_t kChunkSize = 64 * 1024;      // bytes collected before they go to the sink
constexpr size_t kIndentStep = 2;             // spaces per nesting level
constexpr size_t kMaxSimpleKeySize = 128;     // longer keys take the explicit "? " form
constexpr size_t kBase64LineSize = 70;        // base64 at least this long is cut into lines of it
constexpr size_t kBinaryTagSize = 8;          // "!!binary", counted into a base64 key's size
constexpr size_t kBase64Piece = 3 * 1024;     // bytes of a binary text encoded at a time; a multiple of 3,
                                              // so that only the last piece is padded

// ---------------------------------------------------------------------------------------------
// Character classes

// True for the characters YAML takes as line breaks inside a scalar: LF, CR and U+0085.
bool isLineBreak(int32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x85;
}

// True for U+2028 and U+2029, which YAML 1.1 readers take for line breaks.
bool isUnicodeSeparator(int32_t cp) {
  return cp == 0x2028 || cp == 0x2029;
}

// True for a character that may stand unescaped in a double-quoted text: LF, ASCII from space to
// "~", and the Basic Multilingual Plane above the C1 controls, without surrogates, U+FEFF,
// U+FFFE and U+FFFF.
bool isPrintableChar(int32_t cp) {
  if (cp < 0x80)
    return cp == '\n' || (0x20 <= cp && cp <= 0x7E);
  return (0xA0 <= cp && cp <= 0xD7FF) || (0xE000 <= cp && cp <= 0xFFFD && cp != 0xFEFF);
}

// True for a character that bars the plain, single-quoted and literal styles: not printable and
// not a tab.
bool isSpecialChar(int32_t cp) {
  return cp != '\t' && !isPrintableChar(cp);
}

// True for a character that cannot begin a plain text.
bool isIndicator(int32_t cp) {
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>%@'\"`";
  return 0 < cp && cp < 0x80 && kIndicators.find(static_cast<char>(cp)) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Choosing a style

// How a text is written.
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Binary, BinaryBlock };

// What one pass over a text finds out for choosing its style.
struct TextFacts {
  bool validUtf8 = true;
  bool hasLineFeed = false;
  bool hasLineBreak = false;       // LF, CR or U+0085
  bool hasSeparator = false;       // U+2028 or U+2029
  bool hasTab = false;
  bool hasSpecial = false;         // a character neither printable nor a tab
  bool spaceBeforeBreak = false;   // a space directly precedes a line break
  bool colonBar = false;           // a ":" after the first character ends the text or precedes a blank
  bool hashBar = false;            // a "#" after the first character follows a blank, break or U+0000
  int32_t first = kNone;
  int32_t second = kNone;
  int32_t last = kNone;
};

// True for a printable ASCII character other than a blank, ":" and "#": one that sets no fact of
// its own in scanText.
bool isOrdinaryAscii(char c) {
  static constexpr auto kOrdinary = [] {
    std::array<bool, 256> table{};
    for (int c = 0x21; c <= 0x7E; ++c) table[c] = c != ':' && c != '#';
    return table;
  }();
  return kOrdinary[static_cast<unsigned char>(c)];
}

// Scans a text once; stops at the first invalid byte, since such a text is written in base64.
TextFacts scanText(std::string_view text) {
  TextFacts facts;
  int32_t previous = kNone;
  size_t index = 0;
  for (size_t pos = 0; pos < text.size(); ++index) {
    // Letters, digits and most punctuation change no fact but the neighbours: skip them quickly.
    if (index >= 2 && isOrdinaryAscii(text[pos])) {
      previous = static_cast<unsigned char>(text[pos++]);
      continue;
    }
    int32_t cp = static_cast<unsigned char>(text[pos]);
    size_t width = 1;
    if (cp >= 0x80 && (cp = decodeUtf8(text, pos, &width)) < 0) {
      facts.validUtf8 = false;
      return facts;
    }
    pos += width;
    if (isLineBreak(cp)) {
      facts.hasLineBreak = true;
      facts.hasLineFeed |= cp == '\n';
      facts.spaceBeforeBreak |= previous == ' ';
    }
    facts.hasSeparator |= isUnicodeSeparator(cp);
    facts.hasTab |= cp == '\t';
    facts.hasSpecial |= isSpecialChar(cp);
    facts.colonBar |= index >= 2 && previous == ':' && isBlank(cp);
    facts.hashBar |= index >= 1 && cp == '#' && (isBlank(previous) || isLineBreak(previous) || previous == 0);
    if (index == 0)
      facts.first = cp;
    else if (index == 1)
      facts.second = cp;
    previous = cp;
  }
  facts.last = previous;
  facts.colonBar |= index >= 2 && previous == ':';
  return facts;
}

// True when the plain style could be misread for this text, or could not hold it.
bool plainBarred(std::string_view text, const TextFacts& facts) {
  return facts.first == ' ' || facts.last == ' ' || facts.hasTab || facts.hasSpecial ||
         facts.hasLineBreak || text.starts_with("---") || text.starts_with("...") ||
         isIndicator(facts.first) ||
         ((facts.first == '?' || facts.first == ':' || facts.first == '-') &&
          (facts.second == kNone || isBlank(facts.second))) ||
         facts.colonBar || facts.hashBar;
}

// The style for a valid UTF-8 text.
Style utf8Style(std::string_view text, const TextFacts& facts) {
  // Readers that take U+2028 and U+2029 for line breaks read them back only from escapes.
  if (facts.hasSeparator)
    return Style::DoubleQuoted;
  if (facts.hasLineFeed)
    return facts.last == ' ' || facts.spaceBeforeBreak || facts.hasSpecial ? Style::DoubleQuoted : Style::Literal;
  if (readsAsNonString(text))
    return Style::DoubleQuoted;
  if (plainBarred(text, facts))
    return facts.hasTab || facts.hasSpecial ? Style::DoubleQuoted : Style::SingleQuoted;
  return Style::Plain;
}

// The length of the padded base64 encoding of size bytes.
size_t base64Size(size_t size) {
  return (size + 2) / 3 * 4;
}

// A text's style, with what the key rule needs to know about it.
struct TextForm {
  Style style;
  bool spansLines;    // contains LF, CR or U+0085; for base64, the encoding is cut into lines
  size_t keySize;     // the size the key rule counts: the text's bytes, or its encoding plus 8
};

// Chooses how a text is written.
TextForm textForm(std::string_view text) {
  const TextFacts facts = scanText(text);
  if (!facts.validUtf8) {
    const size_t encoded = base64Size(text.size());
    const bool block = encoded >= kBase64LineSize;
    return {block ? Style::BinaryBlock : Style::Binary, block, encoded + kBinaryTagSize};
  }
  return {utf8Style(text, facts), facts.hasLineBreak, text.size()};
}

// True when a key must be written in the explicit form "? key" / ": value".
bool needsExplicitKey(const TextForm& form) {
  return form.spansLines || form.keySize > kMaxSimpleKeySize;
}

// True for styles that end their own last line.
bool isBlockStyle(Style style) {
  return style == Style::Literal || style == Style::BinaryBlock;
}

// ---------------------------------------------------------------------------------------------
// Output

// An empty string with room for `size` characters.
std::string reservedText(size_t size) {
  std::string text;
  text.reserve(size);
  return text;
}

// Collects the written bytes and hands them to the sink in chunks of kChunkSize.
struct Output {
  const ByteSink* sink = nullptr;
  std::vector<char> buffer = std::vector<char>(kChunkSize);
  size_t used = 0;
  std::string base64 = reservedText(base64Size(kBase64Piece));  // one piece of a binary text, encoded
};

// Passes the collected bytes to the sink.
void flush(Output* out) {
  if (out->used == 0)
    return;
  const size_t used = out->used;
  out->used = 0;
  (*out->sink)(std::string_view(out->buffer.data(), used));
}

// Appends bytes.
void put(Output* out, std::string_view bytes) {
  while (!bytes.empty()) {
    if (out->used == kChunkSize)
      flush(out);
    const size_t n = std::min(bytes.size(), kChunkSize - out->used);
    std::memcpy(out->buffer.data() + out->used, bytes.data(), n);
    out->used += n;
    bytes.remove_prefix(n);
  }
}

// Appends one byte.
void putChar(Output* out, char c) {
  if (out->used == kChunkSize)
    flush(out);
  out->buffer[out->used++] = c;
}

// Appends count spaces.
void putSpaces(Output* out, size_t count) {
  while (count > 0) {
    if (out->used == kChunkSize)
      flush(out);
    const size_t n = std::min(count, kChunkSize - out->used);
    std::memset(out->buffer.data() + out->used, ' ', n);
    out->used += n;
    count -= n;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing each style

// Appends the text in single quotes, every apostrophe doubled.
void writeSingleQuoted(Output* out, std::string_view text) {
  putChar(out, '\'');
  for (size_t quote; (quote = text.find('\'')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
    put(out, text.substr(0, quote + 1));
    putChar(out, '\'');
  }
  put(out, text);
  putChar(out, '\'');
}

// The letter of a one-letter escape for an ASCII character, "x" for a hexadecimal escape, or 0
// when the character stands as is in a double-quoted text.
char asciiEscape(unsigned char c) {
  switch (c) {
    case 0x00: return '0';
    case 0x07: return 'a';
    case 0x08: return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case 0x0B: return 'v';
    case 0x0C: return 'f';
    case '\r': return 'r';
    case 0x1B: return 'e';
    case '"': return '"';
    case '\\': return '\\';
    default: return c < 0x20 || c == 0x7F ? 'x' : 0;
  }
}

// Appends a backslash, the letter, and cp in the given number of capital hexadecimal digits.
void putHexEscape(Output* out, char letter, int32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char escape[10] = {'\\', letter};
  for (int i = 0; i < digits; ++i)
    escape[2 + i] = kHex[(cp >> (4 * (digits - 1 - i))) & 0xF];
  put(out, std::string_view(escape, 2 + digits));
}

// Appends the escape for one character of a double-quoted text.
void putEscape(Output* out, int32_t cp) {
  const char letter = cp < 0x80 ? asciiEscape(static_cast<unsigned char>(cp))
                    : cp == 0x85 ? 'N' : cp == 0x2028 ? 'L' : cp == 0x2029 ? 'P' : 'x';
  if (letter != 'x') {
    const char escape[2] = {'\\', letter};
    put(out, std::string_view(escape, 2));
  } else if (cp <= 0xFF) {
    putHexEscape(out, 'x', cp, 2);
  } else if (cp <= 0xFFFF) {
    putHexEscape(out, 'u', cp, 4);
  } else {
    putHexEscape(out, 'U', cp, 8);
  }
}

// True when a character of a double-quoted text needs an escape.
bool needsEscape(int32_t cp) {
  return cp < 0x80 ? asciiEscape(static_cast<unsigned char>(cp)) != 0
                   : !isPrintableChar(cp) || isUnicodeSeparator(cp);
}

// Appends the (valid UTF-8) text in double quotes, copying runs of unescaped characters at once.
void writeDoubleQuoted(Output* out, std::string_view text) {
  putChar(out, '"');
  size_t runStart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t charStart = pos;
    const int32_t cp = nextCodePoint(text, &pos);
    if (!needsEscape(cp))
      continue;
    put(out, text.substr(runStart, charStart - runStart));
    putEscape(out, cp);
    runStart = pos;
  }
  put(out, text.substr(runStart));
  putChar(out, '"');
}

// Appends text's lines, each LF-ended; lines with characters start with indent spaces.
void putIndentedLines(Output* out, std::string_view text, size_t indent) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) {
      putSpaces(out, indent);
      put(out, text.substr(0, end));
    }
    putChar(out, '\n');
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Appends a literal block: its header line, then the text's lines at indent.
void writeLiteral(Output* out, std::string_view text, size_t indent) {
  putChar(out, '|');
  // A leading blank or empty line would otherwise be taken for the block's indentation.
  if (text[0] == ' ' || text[0] == '\n' || text[0] == '\t')
    putChar(out, static_cast<char>('0' + kIndentStep));
  if (text.back() != '\n')
    putChar(out, '-');
  else if (text.size() == 1 || text[text.size() - 2] == '\n')
    putChar(out, '+');
  putChar(out, '\n');
  putIndentedLines(out, text, indent);
}

// Appends "!!binary" and the base64 encoding: on the line when short, else as a literal block of
// 70-character lines at indent. The encoding is made piece by piece in out->base64, whose room is
// set aside beforehand, so that writing needs no memory.
void writeBinary(Output* out, std::string_view bytes, bool block, size_t indent) {
  put(out, block ? "!!binary |\n" : "!!binary ");
  size_t column = 0;  // characters on the current line of a block
  for (size_t at = 0; at < bytes.size(); at += kBase64Piece) {
    out->base64.clear();
    appendBase64(&out->base64, bytes.substr(at, kBase64Piece));
    if (!block) {
      put(out, out->base64);
      continue;
    }
    for (std::string_view rest = out->base64; !rest.empty();) {
      if (column == 0)
        putSpaces(out, indent);
      const size_t n = std::min(rest.size(), kBase64LineSize - column);
      put(out, rest.substr(0, n));
      rest.remove_prefix(n);
      column += n;
      if (column == kBase64LineSize) {
        putChar(out, '\n');
        column = 0;
      }
    }
  }
  if (block && column > 0)
    putChar(out, '\n');
}

// Appends a text in its style; block styles put their content lines at blockIndent.
void writeText(Output* out, std::string_view text, Style style, size_t blockIndent) {
  switch (style) {
    case Style::Plain: put(out, text); break;
    case Style::SingleQuoted: writeSingleQuoted(out, text); break;
    case Style::DoubleQuoted: writeDoubleQuoted(out, text); break;
    case Style::Literal: writeLiteral(out, text, blockIndent); break;
    case Style::Binary: writeBinary(out, text, false, blockIndent); break;
    case Style::BinaryBlock: writeBinary(out, text, true, blockIndent); break;
  }
}

// Appends a text value in its style and ends its line; a block's content goes at blockIndent.
void writeValueLine(Output* out, std::string_view text, Style style, size_t blockIndent) {
  writeText(out, text, style, blockIndent);
  if (!isBlockStyle(style))
    putChar(out, '\n');
}

// ---------------------------------------------------------------------------------------------
// Walking the document

// A map being written: its entries still to come are nodes[next, end).
struct MapFrame {
  uint32_t next;
  uint32_t end;
  size_t indent;
};

// How one map entry is written: its key's style, whether the key takes the explicit form, and the
// style of its text (for an entry whose value is a text).
struct EntryForm {
  Style key;
  bool explicitKey;
  Style text;
};

// The state of one writeDocument call: it walks the document twice with the same state. The first
// walk sorts each map's entries, chooses each entry's form and measures the document, the stack of
// open maps growing as deep as the document nests; the second writes it, needing no more memory.
struct Writer {
  Document* doc = nullptr;
  Output out;
  bool measuring = false;           // the first walk
  std::vector<uint8_t> forms;       // each node's EntryForm, packed in a byte by the first walk
  std::vector<MapFrame> frames;     // the open maps, innermost last
  bool entryOnCurrentLine = false;  // the next entry follows ": " of an explicit key
};

// An EntryForm in one byte: the key's style in bits 0-2, the text's in bits 3-5, the explicit key in bit 6.
uint8_t packForm(const EntryForm& form) {
  return static_cast<uint8_t>(static_cast<unsigned>(form.key) | static_cast<unsigned>(form.text) << 3 |
                              (form.explicitKey ? 1u << 6 : 0u));
}

// The EntryForm that packForm put in a byte.
EntryForm unpackForm(uint8_t packed) {
  return {static_cast<Style>(packed & 7u), (packed >> 6 & 1u) != 0, static_cast<Style>(packed >> 3 & 7u)};
}

// The form of the entry nodes[index]: chosen and kept by the first walk, looked up by the second.
EntryForm entryForm(Writer* w, uint32_t index) {
  if (!w->measuring)
    return unpackForm(w->forms[index]);
  const DocNode& entry = w->doc->nodes[index];
  const TextForm key = textForm(entry.name);
  const Style text = entry.count == 0 ? textForm(entry.text).style : Style::Plain;
  const EntryForm form = {key.style, needsExplicitKey(key), text};
  w->forms[index] = packForm(form);
  return form;
}

// Puts the map's entries, nodes[first, first + count), in key order, where they stand.
void sortEntries(Document* doc, const DocNode& map) {
  const auto begin = doc->nodes.begin() + map.first;
  const auto end = begin + map.count;
  auto less = [](const DocNode& a, const DocNode& b) { return keyLess(a.name, b.name); };
  // Entries come in the store's byte order, which for most keys (fixed-width numbers, words) is
  // already the key order: checking that first costs one comparison per entry instead of n log n.
  if (!std::is_sorted(begin, end, less))
    std::sort(begin, end, less);
}

// Opens a map: its entries are written next, at indent.
void openMap(Writer* w, const DocNode& map, size_t indent) {
  if (w->measuring)
    sortEntries(w->doc, map);
  w->frames.push_back({map.first, map.first + map.count, indent});
}

// Writes what follows an entry's ":": the text value and its line end, or opens the map value.
void writeEntryValue(Writer* w, const DocNode& entry, const EntryForm& form, size_t indent) {
  if (entry.count == 0) {
    putChar(&w->out, ' ');
    writeValueLine(&w->out, entry.text, form.text, indent + kIndentStep);
    return;
  }
  // Under an explicit key the nested map's first entry shares the ":" line.
  putChar(&w->out, form.explicitKey ? ' ' : '\n');
  w->entryOnCurrentLine = form.explicitKey;
  openMap(w, entry, indent + kIndentStep);
}

// Writes the map entry nodes[index] at indent: its key, then its value.
void writeEntry(Writer* w, uint32_t index, size_t indent) {
  Output* out = &w->out;
  const DocNode& entry = w->doc->nodes[index];
  const EntryForm form = entryForm(w, index);
  if (!w->entryOnCurrentLine)
    putSpaces(out, indent);
  w->entryOnCurrentLine = false;
  if (form.explicitKey) {
    put(out, "? ");
    writeText(out, entry.name, form.key, indent + kIndentStep);
    if (!isBlockStyle(form.key))
      putChar(out, '\n');
    putSpaces(out, indent);
  } else {
    writeText(out, entry.name, form.key, indent + kIndentStep);
  }
  putChar(out, ':');
  writeEntryValue(w, entry, form, indent);
}

// Writes the top map and everything under it, depth first, without recursion.
void writeMaps(Writer* w) {
  openMap(w, w->doc->nodes[0], 0);
  while (!w->frames.empty()) {
    MapFrame& frame = w->frames.back();
    if (frame.next == frame.end) {
      w->frames.pop_back();
      continue;
    }
    const uint32_t entry = frame.next++;
    writeEntry(w, entry, frame.indent);  // may open a map, moving the frames
  }
}

// Walks the whole document once, passing its bytes to the writer's sink.
void writeAll(Writer* w) {
  const std::vector<DocNode>& nodes = w->doc->nodes;
  if (nodes.empty() || nodes[0].count == 0) {
    const std::string_view text = nodes.empty() ? std::string_view() : nodes[0].text;
    writeValueLine(&w->out, text, textForm(text).style, kIndentStep);
  } else {
    writeMaps(w);
  }
  flush(&w->out);
}

}  // namespace

void writeDocument(Document* doc, const SizeCheck& ready, const ByteSink& sink) {
  Writer w;
  w.doc = doc;
  w.forms.resize(doc->nodes.size());
  uint64_t size = 0;
  const ByteSink count = [&size](std::string_view bytes) { size += bytes.size(); };
  w.out.sink = &count;
  w.measuring = true;
  writeAll(&w);
  ready(size);
  w.out.sink = &sink;
  w.measuring = false;
  writeAll(&w);
}

void writeDocument(Document doc, const ByteSink& sink) {
  writeDocument(&doc, [](uint64_t) {}, sink);
}
