#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_range.h"

// What the bootstrap files want in the store: the key/value pairs that provisioning would write, in
// walk order (one file after another), duplicates included, each with the file and line it came
// from; and the keys the files name without writing a value for them. The keys live in one buffer;
// values are views into the files' parsed trees, which must outlive this.
struct WantedState {
  std::vector<std::string> files;  // the files' names, as given
  // Every key, one after another. A vector, not a string: assigning an empty state to a string
  // keeps its room (a moved-from short string is copied), so a reset would hold the keys' memory on.
  std::vector<char> keyBytes;
  // One pair: where its key starts in keyBytes (it ends where the next pair's begins) with the
  // index of its file in the top 16 bits, its value, and its line (shown as the largest uint32
  // past that line). 24 bytes, so that a million pairs cost no more than they must.
  struct Pair {
    uint64_t keyStartFile;
    const char* valueData;
    uint32_t valueSize;
    uint32_t line;
  };
  std::vector<Pair> pairs;
  // A key a file names but writes no value for (its value starts on a later line, is a sequence
  // or an alias): it and every key below it are never pruned.
  struct Unwritten {
    std::string key;
    std::string place;  // "FILE:LINE" of the key
    const char* why;    // e.g. "its value is a sequence"
  };
  std::vector<Unwritten> unwritten;

  // The key of pair i.
  std::string_view key(size_t i) const {
    size_t end = i + 1 < pairs.size() ? keyStart(i + 1) : keyBytes.size();
    return std::string_view(keyBytes.data() + keyStart(i), end - keyStart(i));
  }
  // Where the key of pair i starts in keyBytes.
  size_t keyStart(size_t i) const { return pairs[i].keyStartFile & kKeyStartMask; }
  // The value of pair i.
  std::string_view value(size_t i) const { return {pairs[i].valueData, pairs[i].valueSize}; }
  // The index in `files` of the file pair i came from.
  uint32_t file(size_t i) const { return static_cast<uint32_t>(pairs[i].keyStartFile >> kKeyStartBits); }
  // Adds a pair at the end; `file` below kMaxFiles, `value` under 4 GiB (etcd takes far less).
  void add(std::string_view key, std::string_view value, uint32_t file = 0, uint64_t line = 0);
  // Adds a pair as add does, but without its key yet: each such key is appended to keyBytes later,
  // in the pairs' order, after startKey(i).
  void addWithoutKey(std::string_view value, uint32_t file, uint64_t line);
  // Pair i's key starts at the end of keyBytes (its bytes are appended next).
  void startKey(size_t i) { pairs[i].keyStartFile |= keyBytes.size(); }
  // "FILE:LINE" of a place in the files.
  std::string place(uint32_t file, uint64_t line) const;
  // "FILE:LINE" of pair i.
  std::string place(size_t i) const { return place(file(i), pairs[i].line); }

  static constexpr int kKeyStartBits = 48;
  static constexpr uint64_t kKeyStartMask = (uint64_t{1} << kKeyStartBits) - 1;
  static constexpr size_t kMaxFiles = 1 << 16;  // the most files one run reads
};

// One key the store holds, with the revision of its last change and, when they were read, the
// revision that created it and its version (how often it was written since; 0 when not read).
struct StoredPair {
  std::string_view key;
  std::string_view value;
  int64_t modRevision;
  int64_t createRevision = 0;
  int64_t version = 0;
};

// Hands out the store's pairs one at a time, ascending by key, each key once: sets *pair and
// returns true, or returns false when none is left. The store's pairs are read where they lie
// rather than gathered, which would hold a million of them a second time: a pair's views may end
// with the next call (a paged read lets its page go), so whoever keeps them copies them.
using NextStoredPair = std::function<bool(StoredPair* pair)>;

// The pairs of a vector, handed out one at a time; the vector must outlive the result.
NextStoredPair storedPairsOf(const std::vector<StoredPair>& pairs);

// What the plan does with one key.
enum class ChangeKind : uint8_t {
  Add,     // the file has it, the store does not
  Change,  // both have it, with other values
  Delete,  // under the owned prefix, not in the file, and pruning is on
  Keep,    // under the owned prefix, not in the file, and pruning is off or the file names the key
           // (or a path above it) without a value: listed, left alone
};

// The name of a change kind in the JSON document and the saved plan: "add", "change", "delete", "keep".
const char* changeKindName(ChangeKind kind);

// One line of the plan.
struct Change {
  ChangeKind kind;
  std::string_view key;
  std::string_view value;  // the file's value (Add, Change)
  std::string_view old;    // the store's value (Change, Delete, Keep)
  int64_t modRevision;     // the revision of the store's key as read; 0 for a key the store lacks
  const WantedState::Unwritten* heldBy = nullptr;  // Keep: the file's entry without a value that keeps it
  int64_t createRevision = 0;  // the revision that created the store's key, when read (saved plans); else 0
  int64_t version = 0;         // how often the store's key was written since, when read; else 0
};

// Bytes kept past the pages of the store they came from: copies in blocks that never move, so that
// a view of a copy stays valid as long as this lives, however it is moved.
struct KeptBytes {
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = 0, room = 0;  // of the last block

  // A copy of `bytes` that lives as long as this.
  std::string_view keep(std::string_view bytes);
};

// Two pairs of the wanted state (indexes) that give one key different values in two files.
struct FileConflict {
  uint32_t first, second;
};

// What makes the store match the file.
struct Plan {
  std::optional<FileConflict> conflict;  // set when the files disagree: then the plan is empty
  std::vector<Change> changes;  // adds and changes in walk order, then deletes and keeps in key order
  size_t added = 0, changed = 0, deleted = 0, kept = 0;
  size_t unchanged = 0;  // keys of the file that the store already holds with the same value
  KeptBytes stored;      // the store's keys and values the changes show (copied from pages let go since)

  // How many keys applying the plan writes: puts and deletes.
  size_t writes() const { return added + changed + deleted; }
  // True when applying the plan would write nothing.
  bool inSync() const { return writes() == 0; }
};

// The first two pairs of `wanted` that give one key different values in two files, or none: what
// makePlan refuses (Plan::conflict), found without making a plan.
std::optional<FileConflict> conflictOf(const WantedState& wanted);

// Adds `change` at the end of the plan and counts it by its kind.
void addChange(Plan* plan, const Change& change);

// The plan of `changes`, in their order, each counted by its kind as addChange counts it.
Plan planOf(std::vector<Change> changes);

// The part of the store the files own, a key path: the key `root` and every key below "root/"; a
// root ending in "/" owns only the keys below it, not the key without the slash. An empty root owns
// the whole key space.
struct OwnedScope {
  bool owned = false;
  std::string_view root;
};

// The root of the scope that -prefix names: "/x" owns the key /x and what lies below it; "/x/" (and
// "/x//") only what lies below it, so that a user whose rights cover only "/x/" may own it. A
// prefix of slashes alone is the whole key space: "".
std::string_view scopeRoot(std::string_view prefix);

// True when `key` lies in the scope.
bool isOwned(OwnedScope scope, std::string_view key);

// The files' entries without a value, by key, for finding the one that holds a store key: such
// keys are never pruned. Views into `wanted`, which must outlive this.
struct HeldPaths {
  std::vector<const WantedState::Unwritten*> sorted;

  HeldPaths() = default;
  explicit HeldPaths(const WantedState& wanted);
  // The entry whose key is `key` or a path above it ("/a" holds "/a/b/c"), or null.
  const WantedState::Unwritten* holding(std::string_view key) const;
};

// The plan that turns `stored` (ascending by key, each key once) into what `wanted` asks for, made
// as the store's pairs come: of the store it keeps only what its changes show (in plan.stored). A
// key one file yields more than once takes its last value and its first place in walk order; when
// two files give one key different values, the plan is empty but for `conflict`. Stored keys the files
// lack are listed only in the owned scope: deleted with `prune`, kept otherwise and when a file
// names them or a path above them without a value; keys outside it are never touched.
Plan makePlan(const WantedState& wanted, const NextStoredPair& stored, OwnedScope owned, bool prune);

// The ranges to read for the plan, sorted and disjoint: for each top-level path of the wanted keys
// every key beneath it ("/a/b/c" is read with everything under "/a/"), a key that is a top-level
// path itself ("/a") alone, and the owned scope. More than `maxPaths` such ranges are read as the
// one range that spans them all, so that a file of many top-level keys still costs few requests.
std::vector<KeyRange> rangesToRead(const WantedState& wanted, OwnedScope owned, size_t maxPaths = 32);

// The ranges a long-running run watches, sorted and disjoint: the owned scope, and the wanted keys
// outside it, rather than their whole top-level paths, so that other writers beside them do not
// wake it. Keys that lie close together share a range: more than `maxRanges` keys are cut into that
// many runs of neighbours, cut where neighbours share the shortest prefix, each watched as one range.
std::vector<KeyRange> rangesToWatch(const WantedState& wanted, OwnedScope owned, size_t maxRanges = 64);
