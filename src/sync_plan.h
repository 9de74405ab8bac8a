#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a bootstrap file wants in the store: the key/value pairs that provisioning would write, in
// walk order, duplicates included. The keys live in one buffer; values are views into the file's
// parsed tree, which must outlive this.
struct WantedState {
  std::string keyBytes;  // every key, one after another
  struct Pair {
    size_t keyStart, keySize;
    std::string_view value;
  };
  std::vector<Pair> pairs;

  // The key of pair i.
  std::string_view key(size_t i) const { return std::string_view(keyBytes).substr(pairs[i].keyStart, pairs[i].keySize); }
  // Adds a pair at the end.
  void add(std::string_view key, std::string_view value);
};

// One key the store holds, with the revision of its last change.
struct StoredPair {
  std::string_view key;
  std::string_view value;
  int64_t modRevision;
};

// Hands out the store's pairs one at a time, ascending by key, each key once: sets *pair and
// returns true, or returns false when none is left. The store's pairs are read where they lie
// rather than gathered, which would hold a million of them a second time.
using NextStoredPair = std::function<bool(StoredPair* pair)>;

// The pairs of a vector, handed out one at a time; the vector must outlive the result.
NextStoredPair storedPairsOf(const std::vector<StoredPair>& pairs);

// What the plan does with one key.
enum class ChangeKind : uint8_t {
  Add,     // the file has it, the store does not
  Change,  // both have it, with other values
  Delete,  // under the owned prefix, not in the file, and pruning is on
  Keep,    // under the owned prefix, not in the file, pruning is off: listed, left alone
};

// One line of the plan.
struct Change {
  ChangeKind kind;
  std::string_view key;
  std::string_view value;  // the file's value (Add, Change)
  std::string_view old;    // the store's value (Change, Delete, Keep)
  int64_t modRevision;     // the revision of the store's key as read; 0 for a key the store lacks
};

// What makes the store match the file.
struct Plan {
  std::vector<Change> changes;  // adds and changes in walk order, then deletes and keeps in key order
  size_t added = 0, changed = 0, deleted = 0, kept = 0;
  size_t unchanged = 0;  // keys of the file that the store already holds with the same value

  // How many keys applying the plan writes: puts and deletes.
  size_t writes() const { return added + changed + deleted; }
  // True when applying the plan would write nothing.
  bool inSync() const { return writes() == 0; }
};

// Where the store part that the file owns is: keys that begin with `prefix` when `owned`.
struct OwnedPrefix {
  bool owned = false;
  std::string_view prefix;
};

// The plan that turns `stored` (ascending by key, each key once) into what `wanted` asks for. A
// key the file yields more than once takes its last value and its first place in walk order.
// Stored keys the file lacks are listed only under an owned prefix: deleted with `prune`, kept
// otherwise; keys outside it are never touched.
Plan makePlan(const WantedState& wanted, const NextStoredPair& stored, OwnedPrefix owned, bool prune);

// A key range [begin, end) of the store; an empty `end` stands for the end of the key space.
struct KeyRange {
  std::string begin, end;
};

// The ranges to read for the plan, sorted and disjoint: for each top-level path of the wanted keys
// every key beneath it ("/a/b/c" is read with everything under "/a/"), a key that is a top-level
// path itself ("/a") alone, and the owned prefix. More than `maxPaths` such ranges are read as the
// one range that spans them all, so that a file of many top-level keys still costs few requests.
std::vector<KeyRange> rangesToRead(const WantedState& wanted, OwnedPrefix owned, size_t maxPaths = 32);
