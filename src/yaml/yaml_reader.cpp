#include "yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "error.h"
#include "utf8.h"

// The reader runs libyaml's event parser and builds the node tree from its events. On top of
// libyaml it enforces what libyaml leaves out or reads differently:
// - only YAML 1.1 documents (libyaml also takes %YAML 1.2);
// - "\/" is no escape in double-quoted scalars, and "\'" is one (a single quote): before libyaml
//   reads the text, the backslash of every "\'" becomes a stand-in character, and each scalar that
//   holds a stand-in gets its text put right afterwards (see QuoteEscapes);
// - an alias must name an anchor defined before it;
// - at most 10000 nested levels, counted separately for flow collections and block indentation.
// The tree keeps the text libyaml read (stand-ins included) as its source: a plain or quoted
// scalar whose content is the very bytes before its end in that text refers to them; any other
// (folded, escaped, put right, a block scalar) is copied into the tree's texts.

namespace {

constexpr size_t kMaxDepth = 10000;

// A problem found in the stream, in the form libyaml reports its own.
struct Problem {
  yaml_error_type_t level;  // reader (character), scanner (token) or parser (structure)
  std::string text;
  size_t contextLine = 0;  // 0-based; 0 also when there is no context
  size_t problemLine = 0;
};

// "yaml: " + "line N: " + problem, where N is the context's line, else the problem's, 1-based for
// token-level problems; no line part when that line is 0 or for character-level problems.
std::string errorText(const Problem& p) {
  std::string text = p.text.empty() ? "unknown problem parsing YAML content" : p.text;
  size_t line = p.contextLine != 0 ? p.contextLine : p.problemLine;
  if (p.level == YAML_READER_ERROR || line == 0) return "yaml: " + text;
  if (p.level == YAML_SCANNER_ERROR) ++line;
  return "yaml: line " + std::to_string(line) + ": " + text;
}

Problem readerProblem(const char* text) { return {YAML_READER_ERROR, text}; }

// Appends the UTF-8 form of the UTF-16 text `bytes`.
void appendUtf16(std::string* out, std::string_view bytes, bool bigEndian) {
  size_t size = bytes.size();
  size_t pos = 0;
  auto unitAt = [&](size_t i) {
    unsigned hi = static_cast<unsigned char>(bytes[i]), lo = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  while (pos < size) {
    if (size - pos < 2) throw Error(errorText(readerProblem("incomplete UTF-16 character")));
    unsigned unit = unitAt(pos);
    if (unit >= 0xDC00 && unit <= 0xDFFF) throw Error(errorText(readerProblem("unexpected low surrogate area")));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (size - pos < 4) throw Error(errorText(readerProblem("incomplete UTF-16 surrogate pair")));
      unsigned low = unitAt(pos + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw Error(errorText(readerProblem("expected low surrogate area")));
      appendUtf8(out, static_cast<int32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      pos += 4;
    } else {
      appendUtf8(out, static_cast<int32_t>(unit));
      pos += 2;
    }
  }
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Replaces a UTF-16 stream with a byte-order mark by its UTF-8 form, without the mark; leaves any
// other stream as it is.
void toUtf8(std::string* stream) {
  std::string_view text = *stream;
  if (text.starts_with(kUtf8Mark)) return;
  bool littleEndian = text.starts_with("\xFF\xFE"), bigEndian = text.starts_with("\xFE\xFF");
  if (!littleEndian && !bigEndian) return;
  std::string converted;
  converted.reserve(text.size());
  appendUtf16(&converted, text.substr(2), bigEndian);
  *stream = std::move(converted);
}

// True when no byte of the text is above 0x7F.
bool isAscii(std::string_view text) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Maps libyaml's marks, which count characters, to byte offsets in the UTF-8 text.
struct CharCursor {
  std::string_view text;
  bool ascii = isAscii(text);  // then every character is one byte
  size_t index = 0;   // character index
  size_t offset = 0;  // byte offset of that character

  size_t offsetOf(size_t charIndex) {
    if (ascii) return std::min(charIndex, text.size());
    while (index < charIndex && offset < text.size()) {
      offset += utf8Width(static_cast<unsigned char>(text[offset]));
      ++index;
    }
    while (index > charIndex && offset > 0) {
      do --offset;
      while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80);
      --index;
    }
    return offset;
  }

  static size_t utf8Width(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }
};

// Number of line breaks in text[from, to), counted as libyaml counts lines: CR LF, CR, LF, NEL,
// U+2028 and U+2029 each end one.
size_t breaksBetween(std::string_view text, size_t from, size_t to) {
  size_t breaks = 0;
  to = std::min(to, text.size());
  for (size_t i = from; i < to; ++i) {
    std::string_view rest = text.substr(i, 3);
    if (text[i] == '\n' || (text[i] == '\r' && !rest.starts_with("\r\n")) || rest.starts_with("\xC2\x85") ||
        rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9")
      ++breaks;
  }
  return breaks;
}

// Where the double-quoted scalar that ends just before text[end] opens. Inside such a scalar every
// double quote is escaped, that is preceded by an odd run of backslashes, and the opening quote
// never follows a backslash; so it is the nearest quote before the closing one that follows an even
// run (or none).
size_t openingQuote(std::string_view text, size_t end) {
  size_t quote = end - 1;
  for (;;) {
    quote = text.rfind('"', quote - 1);
    size_t run = 0;
    while (run < quote && text[quote - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return quote;
  }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Stands in for the backslash of each escaped single quote while libyaml reads the text. It is a
// character with no meaning of its own anywhere in YAML, as the backslash has none outside double
// quotes, and it keeps every line, column and character count as it was.
constexpr char kStandIn = '^';

// The escaped single quotes of a text: "\'" wherever its backslash is not itself escaped, that is
// ends an odd run of backslashes. Which of them stand in a double-quoted scalar, where they are an
// escape, only libyaml's reading shows; so all of them are replaced before it reads, and the
// scalars are put right after.
struct QuoteEscapes {
  std::vector<size_t> at;  // byte offsets of the replaced backslashes from `from`, ascending
  size_t next = 0;         // the first one not yet behind the scalars seen so far

  // Replaces the backslash of every escaped single quote in *text from byte `from` on by the stand-in.
  void replaceIn(std::string* text, size_t from) {
    for (size_t quote = text->find("\\'", from); quote != std::string::npos; quote = text->find("\\'", quote + 2)) {
      size_t run = 0;
      while (run <= quote - from && (*text)[quote - run] == '\\') ++run;
      if (run % 2 == 1) {
        at.push_back(quote - from);
        (*text)[quote] = kStandIn;
      }
    }
  }

  // The replaced backslashes in text[from, to), as indexes into `at`: [first, last). Scalars are
  // asked in document order, so the ones before `from` are not looked at again.
  std::pair<size_t, size_t> within(size_t from, size_t to) {
    while (next < at.size() && at[next] < from) ++next;
    size_t last = next;
    while (last < at.size() && at[last] < to) ++last;
    return {next, last};
  }
};

// Calls visit(offset, decoded) for each character of the double-quoted scalar text[quote, end)
// that can stand for the stand-in in its content: the stand-in itself, and escapes of its code
// point (\x5E, \u005E, \U0000005E). `decoded` tells the escapes apart.
template <typename Visit>
void forEachStandInSource(std::string_view text, size_t quote, size_t end, Visit visit) {
  for (size_t i = quote + 1; i + 1 < end; ++i) {
    if (text[i] == kStandIn) visit(i, false);
    if (text[i] != '\\') continue;
    size_t digits = text[i + 1] == 'x' ? 2 : text[i + 1] == 'u' ? 4 : text[i + 1] == 'U' ? 8 : 0;
    if (digits && i + 2 + digits <= end) {
      std::string_view hex = text.substr(i + 2, digits);
      if (std::all_of(hex.begin(), hex.end(), isHexDigit) && std::stoul(std::string(hex), nullptr, 16) == 0x5E)
        visit(i, true);
    }
    ++i;  // the escaped character is no backslash and no stand-in of its own
  }
}

// True when a line's content ends with a block scalar's header ("|" or ">" and at most two
// indicators), standing at the start or after a blank, with at most a comment after it.
bool endsWithBlockHeader(std::string_view line) {
  for (size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1))
    if (hash > 0 && (line[hash - 1] == ' ' || line[hash - 1] == '\t')) {
      line = line.substr(0, hash);
      break;
    }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  size_t start = line.find_last_of(" \t");
  std::string_view token = line.substr(start == std::string_view::npos ? 0 : start + 1);
  if (token.empty() || token.size() > 3 || (token[0] != '|' && token[0] != '>')) return false;
  return token.find_first_not_of("123456789+-", 1) == std::string_view::npos;
}

// An estimate of the nodes a text can hold, to reserve room for them: two per line that holds
// anything but blanks and a comment. Blank lines, comments, and the lines of block scalars (the
// lines after a header line that are blank or indented deeper than it) hold none.
size_t nodesToReserve(std::string_view text) {
  size_t lines = 0;
  size_t blockIndent = std::string_view::npos;  // the header line's indentation inside a block scalar
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    size_t indent = line.find_first_not_of(' ');
    if (blockIndent != std::string_view::npos) {
      if (indent > blockIndent) continue;
      blockIndent = std::string_view::npos;
    }
    if (line[first] == '#') continue;
    ++lines;
    if (endsWithBlockHeader(line.substr(first))) blockIndent = indent;
  }
  return 2 * lines + 2;
}

// Owns a libyaml parser over a text.
struct Parser {
  yaml_parser_t parser;
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The text is UTF-8 with the file's byte-order mark already gone: libyaml must not look for
    // a mark again, or bytes after the mark (FF FE, or a second EF BB BF) would choose another
    // encoding or be skipped uncounted, and its character positions would no longer match ours.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one parsed event.
struct Event {
  yaml_event_t event;
  ~Event() { yaml_event_delete(&event); }
};

// An open collection while its events arrive.
struct OpenNode {
  uint32_t node;
  bool flow;
  bool indents;  // a block collection that opened a new indentation level
};

// One pass of libyaml over the text: the tree, or the problem that stopped it.
struct Pass {
  YamlTree tree;
  std::optional<Problem> problem;
};

std::string anchorOf(const yaml_event_t& e) {
  const yaml_char_t* anchor = nullptr;
  if (e.type == YAML_SCALAR_EVENT) anchor = e.data.scalar.anchor;
  if (e.type == YAML_MAPPING_START_EVENT) anchor = e.data.mapping_start.anchor;
  if (e.type == YAML_SEQUENCE_START_EVENT) anchor = e.data.sequence_start.anchor;
  return anchor ? reinterpret_cast<const char*>(anchor) : "";
}

// Builds the tree of the first document from libyaml's events, checking what libyaml does not.
class TreeBuilder {
 public:
  // The tree keeps `source`, whose text libyaml reads from byte `from` on; `quoteEscapes` lists the
  // stand-ins put into it.
  TreeBuilder(std::string source, size_t from, QuoteEscapes quoteEscapes)
      : from_(from), quoteEscapes_(std::move(quoteEscapes)) {
    pass_.tree.source = std::move(source);
    text_ = std::string_view(pass_.tree.source).substr(from);
    cursor_ = CharCursor{text_};
    checkSlashEscapes_ = text_.find("\\/") != std::string_view::npos;
    // Room for the nodes the text can hold, and for every scalar's content that is no slice of
    // it, so that the tree usually grows without being copied (pages never written cost nothing).
    pass_.tree.nodes.reserve(nodesToReserve(text_));
    pass_.tree.texts.reserve(text_.size());
  }

  Pass run() {
    Parser p(text_);
    for (;;) {
      Event e;
      if (!yaml_parser_parse(&p.parser, &e.event)) return libyamlFailure(p.parser);
      if (std::optional<Problem> problem = take(e.event)) {
        pass_.problem = problem;
        return std::move(pass_);
      }
      if (done_) return std::move(pass_);
    }
  }

 private:
  Pass libyamlFailure(const yaml_parser_t& parser) {
    pass_.problem = Problem{parser.error, parser.problem ? parser.problem : "", parser.context_mark.line,
                            parser.problem_mark.line};
    return std::move(pass_);
  }

  uint32_t add(YamlKind kind, const yaml_mark_t& start, YamlTree::Span span = {false, 0, 0}) {
    return pass_.tree.add(kind, start.line + 1, span);
  }

  // Where the scalar content `content` lies: in the source, when the bytes right before its end
  // (at `end`, before the closing quote of a quoted one) are exactly the content; otherwise in a
  // copy at the end of the tree's texts.
  YamlTree::Span place(std::string_view content, yaml_scalar_style_t style, size_t end) {
    bool quoted = style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    size_t closing = quoted ? 1 : 0;
    if ((style == YAML_PLAIN_SCALAR_STYLE || quoted) && end >= closing + content.size()) {
      size_t at = end - closing - content.size();
      if (text_.compare(at, content.size(), content) == 0) return {true, from_ + at, content.size()};
    }
    YamlTree::Span copy{false, pass_.tree.texts.size(), content.size()};
    pass_.tree.texts += content;
    return copy;
  }

  std::optional<Problem> open(const yaml_event_t& e, YamlKind kind, bool flow) {
    bool indents = !flow && !(kind == YamlKind::Sequence && isIndentless(e));
    size_t& depth = flow ? flowDepth_ : blockDepth_;
    if (flow || indents) {
      if (++depth > kMaxDepth)
        return Problem{YAML_SCANNER_ERROR, "exceeded max depth of " + std::to_string(kMaxDepth), e.start_mark.line,
                       e.start_mark.line};
    }
    open_.push_back({add(kind, e.start_mark), flow, indents});
    return std::nullopt;
  }

  // A block sequence at its mapping's indentation ("key:" then "- item" below it) opens no
  // indentation level; libyaml ends such a sequence's start event just after its first "-".
  bool isIndentless(const yaml_event_t& e) {
    size_t end = cursor_.offsetOf(e.end_mark.index);
    return end > 0 && text_[end - 1] == '-';
  }

  void close() {
    OpenNode node = open_.back();
    open_.pop_back();
    if (node.flow) --flowDepth_;
    if (node.indents) --blockDepth_;
    pass_.tree.nodes[node.node].end = static_cast<uint32_t>(pass_.tree.nodes.size());
  }

  // An escape that libyaml takes but we do not: "\/", in the double-quoted scalar text_[quote, end)
  // that starts at `startMark` (its tag or anchor, if it has one).
  std::optional<Problem> checkSlashEscapes(const yaml_mark_t& startMark, size_t start, size_t quote, size_t end) {
    for (size_t i = quote + 1; i + 1 < end; ++i) {
      if (text_[i] != '\\') continue;
      if (text_[i + 1] == '/') {
        size_t quoteLine = startMark.line + breaksBetween(text_, start, quote);
        return Problem{YAML_SCANNER_ERROR, "found unknown escape character", quoteLine,
                       quoteLine + breaksBetween(text_, quote, i)};
      }
      ++i;  // the escaped character cannot start another escape
    }
    return std::nullopt;
  }

  // The content of the scalar text_[start, end) as written, where libyaml read `content`: each
  // stand-in for the backslash of an escaped single quote is dropped from a double-quoted scalar
  // (whose content then holds the quote alone) and turned back into the backslash elsewhere. The
  // stand-ins of the content correspond, in order, to the characters of the source that produce
  // one; they are matched from the end, so that only the scalar's own characters take part.
  std::string_view putRight(std::string_view content, bool doubleQuoted, size_t start, size_t end) {
    size_t count = static_cast<size_t>(std::count(content.begin(), content.end(), kStandIn));
    if (count == 0) return content;
    std::pair<size_t, size_t> range = quoteEscapes_.within(start, end);
    size_t first = range.first, last = range.second;
    if (first == last) return content;
    const std::vector<size_t>& replaced = quoteEscapes_.at;
    // Per stand-in of the content, in order: whether it stands for a backslash.
    std::vector<uint8_t>& wasBackslash = wasBackslash_;
    wasBackslash.clear();
    if (doubleQuoted) {
      size_t r = first;
      forEachStandInSource(text_, openingQuote(text_, end), end, [&](size_t at, bool decoded) {
        while (r < last && replaced[r] < at) ++r;
        wasBackslash.push_back(!decoded && r < last && replaced[r] == at);
      });
    } else {
      wasBackslash.resize(count);
      size_t left = count, r = last;
      for (size_t i = end; i-- > start && left > 0;) {
        if (text_[i] != kStandIn) continue;
        while (r > first && replaced[r - 1] > i) --r;
        wasBackslash[--left] = r > first && replaced[r - 1] == i;
      }
      if (left > 0) wasBackslash.clear();
    }
    if (wasBackslash.size() != count) throw std::logic_error("yaml reader: stand-ins out of step");
    putRight_.clear();
    size_t seen = 0, copied = 0;  // stand-ins of the content met so far; content copied so far
    for (size_t i = content.find(kStandIn); i != std::string_view::npos; i = content.find(kStandIn, i + 1)) {
      if (!wasBackslash[seen++]) continue;
      putRight_.append(content, copied, i - copied);
      if (!doubleQuoted) putRight_ += '\\';
      copied = i + 1;
    }
    putRight_.append(content, copied);
    return putRight_;
  }

  std::optional<Problem> scalar(const yaml_event_t& e) {
    std::string_view content(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    bool doubleQuoted = e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    size_t end;
    if (checkSlashEscapes_ || !quoteEscapes_.at.empty()) {
      size_t start = cursor_.offsetOf(e.start_mark.index);
      end = cursor_.offsetOf(e.end_mark.index);
      if (doubleQuoted && checkSlashEscapes_)
        if (std::optional<Problem> problem = checkSlashEscapes(e.start_mark, start, openingQuote(text_, end), end))
          return problem;
      content = putRight(content, doubleQuoted, start, end);
    } else {
      end = cursor_.offsetOf(e.end_mark.index);
    }
    add(YamlKind::Scalar, e.start_mark, place(content, e.data.scalar.style, end));
    return std::nullopt;
  }

  std::optional<Problem> take(const yaml_event_t& e) {
    std::string anchor = anchorOf(e);
    if (!anchor.empty()) anchors_.insert(anchor);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
        return std::nullopt;
      case YAML_STREAM_END_EVENT:
        add(YamlKind::None, e.start_mark);
        done_ = true;
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        if (const yaml_version_directive_t* v = e.data.document_start.version_directive; v && v->minor != 1)
          return Problem{YAML_PARSER_ERROR, "found incompatible YAML document", 0, e.start_mark.line};
        open_.push_back({add(YamlKind::Document, e.start_mark), false, false});
        return std::nullopt;
      case YAML_DOCUMENT_END_EVENT:
        close();
        done_ = true;
        return std::nullopt;
      case YAML_MAPPING_START_EVENT:
        return open(e, YamlKind::Mapping, e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
      case YAML_SEQUENCE_START_EVENT:
        return open(e, YamlKind::Sequence, e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        close();
        return std::nullopt;
      case YAML_SCALAR_EVENT:
        return scalar(e);
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        if (!anchors_.count(name)) return Problem{YAML_COMPOSER_ERROR, "unknown anchor '" + name + "' referenced"};
        add(YamlKind::Alias, e.start_mark);
        return std::nullopt;
      }
      case YAML_NO_EVENT:
        return std::nullopt;
    }
    return std::nullopt;
  }

  Pass pass_;
  size_t from_;            // where text_ starts in the tree's source
  std::string_view text_;  // the text libyaml reads: the source after its byte-order mark
  CharCursor cursor_;
  QuoteEscapes quoteEscapes_;
  bool checkSlashEscapes_ = false;  // false when the text holds no "\/" at all
  std::string putRight_;    // the last scalar content that had to be put right
  std::vector<uint8_t> wasBackslash_;  // putRight's record of the stand-ins, kept for reuse
  std::vector<OpenNode> open_;
  std::unordered_set<std::string> anchors_;
  size_t flowDepth_ = 0, blockDepth_ = 0;
  bool done_ = false;
};

}  // namespace

uint32_t YamlTree::add(YamlKind kind, uint64_t line, Span span) {
  uint32_t index = static_cast<uint32_t>(nodes.size());
  YamlNode& node = nodes.emplace_back();
  node.end = index + 1;
  node.bits_ = static_cast<uint32_t>(kind) | (span.inSource ? YamlNode::kInSource : 0);
  if (line <= maxLine && span.start <= maxStart && span.size <= maxSize) {
    node.line_ = static_cast<uint32_t>(line);
    node.start_ = static_cast<uint32_t>(span.start);
    node.bits_ |= static_cast<uint32_t>(span.size) << YamlNode::kSizeShift;
  } else {
    node.line_ = 0;
    node.start_ = static_cast<uint32_t>(wide.size());
    node.bits_ |= YamlNode::kWide;
    wide.push_back({line, span});
  }
  return index;
}

YamlTree readYaml(std::string stream) {
  // A UTF-8 mark stays in the source, in front of the text libyaml reads.
  size_t from = stream.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
  toUtf8(&stream);
  // Stand-ins go into the source itself: a scalar that holds one is put right into a copy.
  QuoteEscapes quoteEscapes;
  if (stream.find("\\'", from) != std::string::npos) quoteEscapes.replaceIn(&stream, from);
  Pass pass = TreeBuilder(std::move(stream), from, std::move(quoteEscapes)).run();
  if (pass.problem) throw Error(errorText(*pass.problem));
  return std::move(pass.tree);
}
