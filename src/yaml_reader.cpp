#include "yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "error.h"
#include "utf8.h"

// The reader runs libyaml's event parser and builds the node tree from its events. On top of
// libyaml it enforces what libyaml leaves out or reads differently:
// - only YAML 1.1 documents (libyaml also takes %YAML 1.2);
// - "\/" is no escape in double-quoted scalars, and "\'" is one (a single quote);
// - an alias must name an anchor defined before it;
// - at most 10000 nested levels, counted separately for flow collections and block indentation.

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

// The stream as UTF-8 without a byte-order mark: a view of `stream` itself, or of `*converted`
// when a UTF-16 stream had to be converted.
std::string_view toUtf8(std::string_view stream, std::string* converted) {
  if (stream.starts_with("\xEF\xBB\xBF")) return stream.substr(3);
  bool littleEndian = stream.starts_with("\xFF\xFE"), bigEndian = stream.starts_with("\xFE\xFF");
  if (!littleEndian && !bigEndian) return stream;
  converted->reserve(stream.size());
  appendUtf16(converted, stream.substr(2), bigEndian);
  return *converted;
}

// Maps libyaml's marks, which count characters, to byte offsets in the UTF-8 text.
struct CharCursor {
  std::string_view text;
  size_t index = 0;   // character index
  size_t offset = 0;  // byte offset of that character

  size_t offsetOf(size_t charIndex) {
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

// Number of line breaks (LF, or CR not followed by LF) in text[from, to).
size_t breaksBetween(std::string_view text, size_t from, size_t to) {
  size_t breaks = 0;
  for (size_t i = from; i < to && i < text.size(); ++i)
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++breaks;
  return breaks;
}

// Calls visit(offset) for the backslash of every escape in the double-quoted scalar whose opening
// quote is at text[quote]; stops early when visit returns false.
template <typename Visit>
void forEachEscape(std::string_view text, size_t quote, Visit visit) {
  for (size_t i = quote + 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') continue;
    if (!visit(i)) return;
    ++i;  // the escaped character cannot end the scalar
  }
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
  // Where libyaml stopped on an escaped single quote, which we accept: the opening quote's offset.
  std::optional<size_t> singleQuoteEscapeIn;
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
  explicit TreeBuilder(std::string_view text) : text_(text), cursor_{text} {
    // Room for a key and a value per line and for every scalar's content, so that the tree
    // grows without being copied.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    pass_.tree.nodes.reserve(2 * lines + 2);
    pass_.tree.texts.reserve(text.size());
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
    Problem problem{parser.error, parser.problem ? parser.problem : "", parser.context_mark.line,
                    parser.problem_mark.line};
    if (parser.error == YAML_SCANNER_ERROR && problem.text == "found unknown escape character") {
      size_t backslash = cursor_.offsetOf(parser.problem_mark.index);
      if (text_.substr(backslash, 2) == "\\'") pass_.singleQuoteEscapeIn = cursor_.offsetOf(parser.context_mark.index);
    }
    pass_.problem = problem;
    return std::move(pass_);
  }

  uint32_t add(YamlKind kind, const yaml_mark_t& start, std::string_view text = {}) {
    std::vector<YamlNode>& nodes = pass_.tree.nodes;
    uint32_t index = static_cast<uint32_t>(nodes.size());
    nodes.push_back({kind, index + 1, start.line + 1, pass_.tree.texts.size(), text.size()});
    pass_.tree.texts += text;
    return index;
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

  // An escape that libyaml takes but we do not: "\/".
  std::optional<Problem> checkEscapes(const yaml_event_t& e) {
    size_t start = cursor_.offsetOf(e.start_mark.index);
    size_t quote = text_.find('"', start);
    if (quote == std::string_view::npos) return std::nullopt;
    std::optional<size_t> bad;
    forEachEscape(text_, quote, [&](size_t at) {
      if (text_[at + 1] == '/') bad = at;
      return !bad;
    });
    if (!bad) return std::nullopt;
    size_t quoteLine = e.start_mark.line + breaksBetween(text_, start, quote);
    return Problem{YAML_SCANNER_ERROR, "found unknown escape character", quoteLine,
                   quoteLine + breaksBetween(text_, quote, *bad)};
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
        if (e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
          if (std::optional<Problem> problem = checkEscapes(e)) return problem;
        add(YamlKind::Scalar, e.start_mark,
            std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length));
        return std::nullopt;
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

  std::string_view text_;
  CharCursor cursor_;
  Pass pass_;
  std::vector<OpenNode> open_;
  std::unordered_set<std::string> anchors_;
  size_t flowDepth_ = 0, blockDepth_ = 0;
  bool done_ = false;
};

// Rewrites every escaped single quote of the double-quoted scalar opening at text[quote] as "\x27",
// an escape libyaml knows; lines stay where they were.
void rewriteSingleQuoteEscapes(std::string* text, size_t quote) {
  std::string out = text->substr(0, quote);
  size_t copied = quote;
  forEachEscape(*text, quote, [&](size_t at) {
    if ((*text)[at + 1] == '\'') {
      out.append(*text, copied, at - copied);
      out += "\\x27";
      copied = at + 2;
    }
    return true;
  });
  out.append(*text, copied, std::string::npos);
  *text = std::move(out);
}

}  // namespace

YamlTree readYaml(std::string_view stream) {
  std::string rewritten;
  std::string_view text = toUtf8(stream, &rewritten);
  for (;;) {
    Pass pass = TreeBuilder(text).run();
    if (pass.singleQuoteEscapeIn) {
      if (text.data() != rewritten.data()) rewritten = std::string(text);
      size_t before = rewritten.size();
      rewriteSingleQuoteEscapes(&rewritten, *pass.singleQuoteEscapeIn);
      text = rewritten;
      if (rewritten.size() != before) continue;
    }
    if (pass.problem) throw Error(errorText(*pass.problem));
    return std::move(pass.tree);
  }
}
