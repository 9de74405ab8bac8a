#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync_plan.h"

// The version of the saved plan format this program writes and reads.
constexpr int kSavedPlanFormat = 3;

// A plan as a saved plan file holds it, with its own copies of keys and values.
struct SavedPlan {
  uint64_t clusterId = 0; // the id of the etcd cluster the plan was read from (0: none was read)
  bool owned = false;     // the run owned a part of the store (-prefix)
  std::string prefix;     // that part's root key (OwnedScope's root)
  bool prune = false;     // the run pruned (-prune)
  std::vector<std::string> redact;  // the -redact globs of the run that made it: -plan hides those values too
  int64_t revision = 0;   // the store revision the plan was read at
  size_t unchanged = 0;   // keys of the file the store already held with the same value
  // One change, as Change but owning its bytes.
  struct Entry {
    ChangeKind kind;
    std::string key, value, old;
    int64_t modRevision;  // the revision of the key's last change as read; 0: the store lacked it
    int64_t createRevision = 0;  // the revision that created the key, as read; 0: the store lacked it
    int64_t version = 0;         // how often the key was written since it was created, as read; 0: the store lacked it
  };
  std::vector<Entry> changes;  // in the plan's order
};

// The saved plan file's text: a JSON document holding the format version, the cluster id (as
// clusterIdHex writes it), the scope and -prune, the -redact globs `redact`, the revision read, the count of unchanged keys,
// each change (kind, key, old and new value, the mod revision, create revision and version read)
// on a line of its own, keys and values as appendJsonBytes writes them, and last, over every byte
// before it, either its checksum (the SHA-256, when `sealKey` is empty) or its seal (the
// HMAC-SHA-256 under `sealKey`). Each change's create revision and version are the ones the plan
// read with it.
std::string savedPlanText(const Plan& plan, OwnedScope owned, bool prune, const std::vector<std::string>& redact,
                          int64_t revision, uint64_t clusterId, std::string_view sealKey);

// Reads a saved plan file's text, as savedPlanText writes it and nothing else. Without `sealKey`
// the file must end in a matching checksum; with it, in a matching seal under that key. The plan
// must also be one keyloom-sync could have made: no key listed twice, deletes and kept keys only
// inside its scope, deletes only when it was made with -prune, and no key of keyloom-sync's own
// (isReservedKey). Throws Error naming the file `name` otherwise, and for another format version.
SavedPlan parseSavedPlan(std::string_view text, const std::string& name, std::string_view sealKey);

// A cluster id as etcdctl prints it: lowercase hexadecimal, without leading zeros.
std::string clusterIdHex(uint64_t id);

// The saved plan as a Plan, viewing into it, counts included.
Plan planOf(const SavedPlan& saved);

// Writes `text` to the file `name` with mode 0600, atomically: into a new file beside it, made
// 0600 from the start, then renamed over it (the directory flushed after), so that a failed write
// leaves no part of a plan.
// Throws Error("write plan NAME: ...").
void writePlanFile(const std::string& name, std::string_view text);

// The writes of the saved plan whose key moved since the plan read it, compared with the store's
// pairs now (`stored`, ascending by key, each key once, their create revisions and versions read):
// changed, created or deleted, or holding another value, create revision or version than the plan
// read at the same revision (a store restored from a snapshot and written again). One text per key
// ("KEY was changed"), in key order.
std::vector<std::string> movedKeys(const SavedPlan& saved, const NextStoredPair& stored);

// True when every key the saved plan writes already holds what the plan writes, compared with the
// store's pairs now (`stored`, ascending by key, each key once): the new value of an add or a
// change, absence for a delete. Such a plan was applied already (or its result reached otherwise).
bool holdsPlannedValues(const SavedPlan& saved, const NextStoredPair& stored);
