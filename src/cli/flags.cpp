#include "flags.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quote.h"

namespace {

// How an option's value is written and read: Choice is a text that must be one of a few words; a
// TextList option may be given several times, each value added to the list; a Count takes a whole
// number from 0 up.
enum class OptionKind { Text, Boolean, Duration, Choice, TextList, Count };

// One command-line option: its name, how its value is read, its help line, and the Options field
// that holds it (only the field matching kind is set; a Choice is held in `text`). Its default is
// that field's initial value.
struct Flag {
  const char* name;
  OptionKind kind;
  const char* description;
  std::string Options::*text;
  bool Options::*boolean;
  Duration Options::*duration;
  std::vector<std::string_view> choices = {};  // the words a Choice takes
  std::vector<std::string> Options::*list = nullptr;
  int64_t Options::*count = nullptr;
};

}  // namespace

// Every option a program accepts, and their defaults; both parsing and the usage text are driven
// by this table.
struct FlagSet {
  std::vector<Flag> flags;
  Options defaults;
};

namespace {

const Flag kEtcd{"etcd", OptionKind::Text, "etcd endpoint", &Options::etcd, nullptr, nullptr};
const Flag kFile{"file", OptionKind::Text, "Bootstrap yaml file", &Options::file, nullptr, nullptr};
const Flag kTimeout{"timeout", OptionKind::Duration, "etcd request timeout", nullptr, nullptr, &Options::timeout};

// keyloom-sync's defaults: keyloom's, except that no prefix is owned unless one is named.
Options syncDefaults() {
  Options defaults;
  defaults.prefix = "";
  return defaults;
}

}  // namespace

const FlagSet kKeyloomFlags{
    {
        kEtcd,
        kFile,
        {"import", OptionKind::Boolean, "Import data from etcd", nullptr, &Options::import, nullptr},
        {"normalize", OptionKind::Boolean, "Normalize string data", nullptr, &Options::normalize, nullptr},
        {"prefix", OptionKind::Text, "Prefix for import", &Options::prefix, nullptr, nullptr},
        kTimeout,
    },
    Options{},
};

const FlagSet kSyncFlags{
    {
        kEtcd,
        {"file", OptionKind::TextList,
         "Bootstrap yaml file; given several times, the union of the files; - reads standard input",
         nullptr, nullptr, nullptr, {}, &Options::files},
        kTimeout,
        {"allow-empty", OptionKind::Boolean, "Apply a plan that deletes keys although the files write none", nullptr,
         &Options::allowEmpty, nullptr},
        {"max-deletes", OptionKind::Count, "Refuse to apply a plan that deletes more than this many keys", nullptr,
         nullptr, nullptr, {}, nullptr, &Options::maxDeletes},
        {"dry-run", OptionKind::Boolean, "Show the plan, write nothing", nullptr, &Options::dryRun, nullptr},
        {"prefix", OptionKind::Text,
         "Part of the store the files own: this key and every key below it (with a trailing /, only those below it)",
         &Options::prefix, nullptr, nullptr},
        {"prune", OptionKind::Boolean, "Delete the keys of -prefix's part that the files do not have", nullptr,
         &Options::prune, nullptr},
        {"json", OptionKind::Boolean, "Print the plan or the result as one JSON document", nullptr, &Options::json,
         nullptr},
        {"color", OptionKind::Choice,
         "Colour the plan lines: auto (on a terminal, NO_COLOR unset, TERM not dumb), always or never",
         &Options::color, nullptr, nullptr, {"auto", "always", "never"}},
        {"diff", OptionKind::Boolean, "Follow each change by a diff of its lines, or of its words for a one-line value", nullptr,
         &Options::diff, nullptr},
        {"quiet", OptionKind::Boolean, "Print only the summary line and problems, no plan lines", nullptr,
         &Options::quiet, nullptr},
        {"watch", OptionKind::Boolean, "Keep watching: report and heal drift, apply file changes, until SIGTERM",
         nullptr, &Options::watch, nullptr},
        {"metrics", OptionKind::Text,
         "With -watch: serve Prometheus metrics (/metrics) and health checks (/healthz, /readyz) on this HOST:PORT (:PORT: every address)",
         &Options::metrics, nullptr, nullptr},
        {"require-seal", OptionKind::Boolean,
         "Save and apply only sealed plans (KEYLOOM_SYNC_PLAN_KEY); also KEYLOOM_SYNC_REQUIRE_SEAL=1", nullptr,
         &Options::requireSeal, nullptr},
        {"out", OptionKind::Text,
         "Save the plan in this file (mode 0600) and change nothing, as -dry-run; apply it later with -plan",
         &Options::out, nullptr, nullptr},
        {"plan", OptionKind::Text, "Apply this saved plan instead of a file, if none of its keys moved",
         &Options::plan, nullptr, nullptr},
        {"lock", OptionKind::Text, "Take the apply lock under this path instead of the scope", &Options::lock, nullptr,
         nullptr},
        {"redact", OptionKind::TextList,
         "Hide the values of keys matching this glob (* within a segment, ** across them); may be repeated",
         nullptr, nullptr, nullptr, {}, &Options::redact},
        {"lock-timeout", OptionKind::Duration, "How long an apply waits for the lock", nullptr, nullptr,
         &Options::lockTimeout},
        {"resync", OptionKind::Duration,
         "With -watch: read the scope again this often and heal what differs, in case the watch missed it; 0: never",
         nullptr, nullptr, &Options::resync},
        {"version", OptionKind::Boolean, "Print keyloom-sync's version and exit", nullptr, &Options::version, nullptr},
    },
    syncDefaults(),
};

namespace {

// The entry of `set` called name, or null when there is none.
const Flag* findFlag(const FlagSet& set, std::string_view name) {
  for (const Flag& flag : set.flags) {
    if (name == flag.name)
      return &flag;
  }
  return nullptr;
}

// A Failed result carrying message.
ParseResult failure(std::string message) {
  return {ParseStatus::Failed, std::move(message)};
}

// Reads a boolean written as 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == word) {
      *out = true;
      return true;
    }
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == word) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Stores the boolean flag, true when no value was attached. Returns an error message, empty
// on success.
std::string setBoolean(const Flag& flag, std::optional<std::string_view> value,
                       Options* options) {
  bool on = true;
  if (value && !parseBool(*value, &on))
    return "invalid boolean value " + quoted(*value) + " for -" + flag.name + ": parse error";
  options->*flag.boolean = on;
  return "";
}

// Reads a whole number from 0 up, written in decimal digits.
bool parseCount(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// The choices of a Choice flag, "auto|always|never".
std::string choiceList(const Flag& flag) {
  std::string list;
  for (std::string_view choice : flag.choices) list += (list.empty() ? "" : "|") + std::string(choice);
  return list;
}

// Stores value in the flag's field. The first value of a list option replaces the default list,
// later ones are added to it. Returns an error message, empty on success.
std::string setValue(const Flag& flag, std::string_view value, Options* options) {
  if (flag.kind == OptionKind::Choice &&
      std::find(flag.choices.begin(), flag.choices.end(), value) == flag.choices.end())
    return "invalid value " + quoted(value) + " for flag -" + flag.name + ": not one of " + choiceList(flag);
  if (flag.kind == OptionKind::Text || flag.kind == OptionKind::Choice) {
    options->*flag.text = value;
    return "";
  }
  if (flag.kind == OptionKind::TextList) {
    std::vector<std::string>& list = options->*flag.list;
    if (!wasNamed(*options, flag.name)) list.clear();
    list.emplace_back(value);
    return "";
  }
  if (flag.kind == OptionKind::Count) {
    if (!parseCount(value, &(options->*flag.count)))
      return "invalid value " + quoted(value) + " for flag -" + flag.name + ": not a whole number from 0 up";
    return "";
  }
  Duration d;
  if (!parseDuration(value, &d))
    return "invalid value " + quoted(value) + " for flag -" + flag.name + ": parse error";
  options->*flag.duration = d;
  return "";
}

// The " (default ...)" clause for flag's help line, empty when its default is the zero value.
std::string defaultClause(const Flag& flag, const Options& defaults) {
  switch (flag.kind) {
    case OptionKind::Text:
    case OptionKind::Choice: {
      const std::string& text = defaults.*flag.text;
      return text.empty() ? "" : " (default " + quoted(text) + ")";
    }
    case OptionKind::Boolean:
      return defaults.*flag.boolean ? " (default true)" : "";
    case OptionKind::Duration: {
      const Duration d = defaults.*flag.duration;
      return d == 0 ? "" : " (default " + formatDuration(d) + ")";
    }
    case OptionKind::TextList: {
      const std::vector<std::string>& list = defaults.*flag.list;
      return list.size() == 1 ? " (default " + quoted(list.front()) + ")" : "";
    }
    case OptionKind::Count: {
      const int64_t n = defaults.*flag.count;
      return n < 0 ? "" : " (default " + std::to_string(n) + ")";
    }
  }
  return "";
}

// The word after the option name in the usage text, naming the kind of value it takes, or for a
// Choice the values themselves.
std::string valueWord(const Flag& flag) {
  switch (flag.kind) {
    case OptionKind::Text:
    case OptionKind::TextList: return " string";
    case OptionKind::Duration: return " duration";
    case OptionKind::Count: return " int";
    case OptionKind::Boolean: return "";
    case OptionKind::Choice: return " " + choiceList(flag);
  }
  return "";
}

}  // namespace

Options defaultOptions(const FlagSet& flags) { return flags.defaults; }

bool wasNamed(const Options& options, std::string_view name) {
  return std::find(options.named.begin(), options.named.end(), name) != options.named.end();
}

ParseResult parseFlags(const std::vector<std::string>& args, Options* options, const FlagSet& flags) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or anything not starting with "-" is the first operand: stop before it.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    ++next;
    if (arg == "--")
      break;

    std::string_view body = arg;
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return failure("bad flag syntax: " + arg);

    const size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos)
      value = body.substr(equals + 1);

    const Flag* flag = findFlag(flags, name);
    if (!flag) {
      if (name == "help" || name == "h")
        return {ParseStatus::Help, ""};
      return failure("flag provided but not defined: -" + std::string(name));
    }

    std::string error;
    if (flag->kind == OptionKind::Boolean) {
      // A boolean takes a value only when attached with "=": "-import false" leaves "false" as
      // an operand.
      error = setBoolean(*flag, value, options);
    } else {
      if (!value) {
        if (next == args.size())
          return failure("flag needs an argument: -" + std::string(name));
        value = args[next++];
      }
      error = setValue(*flag, *value, options);
    }
    if (!error.empty())
      return failure(error);
    options->named.emplace_back(name);
  }
  ParseResult parsed{ParseStatus::Parsed, ""};
  parsed.operands = args.size() - next;
  if (parsed.operands) parsed.firstOperand = args[next];
  return parsed;
}

std::string usageText(std::string_view program, const FlagSet& set) {
  std::vector<const Flag*> flags;
  for (const Flag& flag : set.flags)
    flags.push_back(&flag);
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });

  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Flag* flag : flags) {
    text += "  -" + std::string(flag->name) + valueWord(*flag) + "\n";
    text += "    \t" + std::string(flag->description) + defaultClause(*flag, set.defaults) + "\n";
  }
  return text;
}
