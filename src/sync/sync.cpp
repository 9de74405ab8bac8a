#include "sync.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "document_walk.h"
#include "election.h"
#include "error.h"
#include "file_io.h"
#include "json.h"
#include "provision.h"
#include "quote.h"
#include "retry.h"
#include "redact.h"
#include "say.h"
#include "saved_plan.h"
#include "scope_lock.h"
#include "sync_apply.h"

namespace {

// Writes the warnings on standard error, each on a line of its own (with `json`, as JSON lines).
void warn(const std::vector<std::string>& warnings, bool json);

// One bootstrap file's tree, read as provisioning reads it; "-" is standard input. With several
// files, a malformed one is named in the error.
YamlTree readOneFile(const std::string& name, bool several) {
  try {
    return name == "-" ? readYaml(readStandardInput()) : readBootstrapFile(name);
  } catch (const Error& failure) {
    std::string text = failure.what();
    if (!several || !text.starts_with("yaml: ")) throw;
    throw Error((name == "-" ? std::string("standard input") : name) + ": " + text);
  }
}

// The warning for a key a file names without a value, which is then never pruned.
std::string unwrittenWarning(const WantedState::Unwritten& entry) {
  return "warning: " + entry.place + ": " + shownKey(entry.key) + " gets no value: " +
         entry.why + "; it and the keys below it are never pruned";
}

// A file may not write the keys of a lock or of a watcher.
void refuseLockKeys(const WantedState& wanted) {
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    if (isLockKey(wanted.key(i)))
      throw Error("the file writes " + shownKey(wanted.key(i)) + ", which lies in a lock directory (" +
                  std::string(kLockSegment) + "): keyloom-sync keeps its apply locks there");
    if (isReservedKey(wanted.key(i)))
      throw Error("the file writes " + shownKey(wanted.key(i)) + ", which lies in a watcher directory (" +
                  std::string(kWatcherSegment) + "): keyloom-sync -watch registers itself there");
  }
}

// A key range as a report names it.
std::string rangeText(const KeyRange& range) {
  if (range.begin.empty() && range.end.empty()) return "every key";
  if (range.end == range.begin + '\0') return shownKey(range.begin);
  if (!range.begin.empty() && range.end == prefixRangeEnd(range.begin)) return "the keys under " + shownKey(range.begin);
  return "the keys from " + shownKey(range.begin) + " to " + (range.end.empty() ? "the end" : shownKey(range.end));
}

// Every so many of the wanted keys are the sample that paged reads end their requests at.
constexpr size_t kSampleEvery = 1000;

// The sample of the wanted keys in `range` (RangeSample), from every kSampleEvery-th key in walk
// order: keys spread as the wanted keys are, whatever their order.
RangeSample sampleOf(const WantedState& wanted, const KeyRange& range) {
  RangeSample sample{{}, kSampleEvery};
  for (size_t i = kSampleEvery - 1; i < wanted.pairs.size(); i += kSampleEvery) {
    std::string_view key = wanted.key(i);
    if (key >= range.begin && (range.end.empty() || key < range.end)) sample.keys.emplace_back(key);
  }
  std::sort(sample.keys.begin(), sample.keys.end());
  sample.keys.erase(std::unique(sample.keys.begin(), sample.keys.end()), sample.keys.end());
  return sample;
}

}  // namespace

namespace {

// The wanted keys while the files are walked, each as the path of the mapping it lies in (shared by
// the keys of one mapping) and its last segment, a view into the file's tree. The keys are put
// together once the trees' nodes are let go, so that the nodes and the keys are never held at once.
struct KeyParts {
  std::string paths;               // the mappings' paths, one after another
  std::vector<size_t> pathStarts;  // where each path begins in `paths`
  // One key: its mapping's path (an index into pathStarts) and its last segment.
  struct Part {
    uint32_t path;
    uint32_t nameSize;
    const char* name;
  };
  std::vector<Part> parts;

  // Adds the key `key` whose last segment is `name`.
  void add(std::string_view key, std::string_view name) {
    std::string_view path = key.substr(0, key.size() - name.size());
    if (pathStarts.empty() || path != lastPath()) {
      pathStarts.push_back(paths.size());
      paths += path;
    }
    if (name.size() > UINT32_MAX) throw Error("a key of 4 GiB or more: etcd takes no such key");
    parts.push_back({static_cast<uint32_t>(pathStarts.size() - 1), static_cast<uint32_t>(name.size()), name.data()});
  }
  // The path of the last key added.
  std::string_view lastPath() const { return std::string_view(paths).substr(pathStarts.back()); }
  // The path of key i.
  std::string_view path(size_t i) const {
    size_t at = parts[i].path, end = at + 1 < pathStarts.size() ? pathStarts[at + 1] : paths.size();
    return std::string_view(paths).substr(pathStarts[at], end - pathStarts[at]);
  }
};

}  // namespace

// The walk runs twice, first to count, so that the keys and pairs take their room once instead of
// growing into twice what they need. The keys are written out after the walk (KeyParts).
void readWanted(const std::vector<std::string>& files, SyncRun* run) {
  WantedState& wanted = run->wanted;
  wanted.files = files;
  for (const std::string& name : files) run->trees.push_back(readOneFile(name, files.size() > 1));
  size_t pairs = 0, keyBytes = 0;
  for (const YamlTree& tree : run->trees)
    walkPairs(tree, 0, "", [&](const std::string& key, std::string_view) {
      ++pairs;
      keyBytes += key.size();
    });
  wanted.pairs.reserve(pairs);
  KeyParts keys;
  keys.parts.reserve(pairs);
  for (uint32_t file = 0; file < run->trees.size(); ++file) {
    walkEntries(run->trees[file], 0, "", [&](const WalkEntry& e) {
      if (e.unwritten) {
        wanted.unwritten.push_back({e.key, wanted.place(file, e.line), e.unwritten});
      } else {
        keys.add(e.key, e.name);
        wanted.addWithoutKey(e.value, file, e.line);
      }
    });
    std::vector<YamlNode>().swap(run->trees[file].nodes);
  }
  // The nodes' memory goes back to the system before the keys take theirs: after an earlier read
  // freed a large block, glibc takes blocks of up to 32 MiB from its heap, where a freed block
  // between others would otherwise stay with the process.
  malloc_trim(0);
  wanted.keyBytes.reserve(keyBytes);
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    wanted.startKey(i);
    std::string_view path = keys.path(i);
    wanted.keyBytes.insert(wanted.keyBytes.end(), path.begin(), path.end());
    wanted.keyBytes.insert(wanted.keyBytes.end(), keys.parts[i].name, keys.parts[i].name + keys.parts[i].nameSize);
  }
  for (const WantedState::Unwritten& entry : wanted.unwritten) run->warnings.push_back(unwrittenWarning(entry));
  refuseLockKeys(wanted);
}

// The first range's revision is handed to the others. A range read again after a compaction comes
// at a newer revision than the ranges before it: they are all read again at that one.
void readStored(const Config& config, const SyncRequest& request, SyncRun* run, const WantedState& wanted) {
  std::vector<KeyRange> ranges = rangesToRead(wanted, {request.owned, request.scopeRoot});
  for (size_t i = 0; i < ranges.size();) {
    std::vector<int64_t> modRevisions;
    std::vector<KeyHistory> histories;
    RangeResult result = storeRangePaged(config.client, ranges[i].begin, ranges[i].end, run->revision, config.timeout,
                                         &modRevisions, rangeText(ranges[i]), sampleOf(wanted, ranges[i]),
                                         run->readHistories ? &histories : nullptr);
    if (result.compactedFrom) {
      std::string warning = "warning: the store was compacted past revision " + std::to_string(result.compactedFrom) +
                            " while reading " + rangeText(ranges[i]) + "; the plan's keys are read again at revision " +
                            std::to_string(result.revision);
      run->warnings.push_back(warning);
      warn({warning}, request.json);
    }
    if (run->revision != 0 && result.revision != run->revision) {
      run->ranges.clear();
      run->modRevisions.clear();
      run->histories.clear();
      run->revision = result.revision;
      i = 0;
      continue;
    }
    run->revision = result.revision;
    run->clusterId = result.clusterId;
    run->ranges.push_back(std::move(result));
    run->modRevisions.push_back(std::move(modRevisions));
    if (run->readHistories) run->histories.push_back(std::move(histories));
    ++i;
  }
}

namespace {

// The ranges the plan of `wanted` reads, each with what reports call it and the sample its pages end at.
std::vector<PagedRange> pagedRanges(const SyncRequest& request, const WantedState& wanted) {
  std::vector<PagedRange> paged;
  for (KeyRange& range : rangesToRead(wanted, {request.owned, request.scopeRoot})) {
    RangeSample sample = sampleOf(wanted, range);
    std::string what = rangeText(range);
    paged.push_back({std::move(range), std::move(what), std::move(sample)});
  }
  return paged;
}

// Where a paged read stands for makePlan: the page being handed out and the next pair in it.
struct PageCursor {
  PagedRead* read = nullptr;
  RangeResult page;
  std::vector<int64_t> modRevisions;
  std::vector<KeyHistory> histories;
  size_t pos = 0, index = 0;
  std::string restartedWhile;  // what was read when a compaction started the read again; "" for none
};

// The pairs of `read`, page by page, each shown to `seen` too. A page is let go when the next one
// comes. A read that starts again after a compaction ends the pairs early, with
// cursor->restartedWhile set: what was handed out is of a revision that is gone.
NextStoredPair pagedPairs(PageCursor* cursor, const PairSeen& seen) {
  return [cursor, &seen](StoredPair* pair) {
    for (;;) {
      if (nextPair(cursor->page, &cursor->pos, &pair->key, &pair->value)) {
        pair->modRevision = cursor->modRevisions[cursor->index];
        if (!cursor->histories.empty()) {
          pair->createRevision = cursor->histories[cursor->index].createRevision;
          pair->version = cursor->histories[cursor->index].version;
        }
        ++cursor->index;
        if (seen) seen(*pair);
        return true;
      }
      size_t range = cursor->read->range;
      cursor->page = RangeResult{};  // let go before the next one comes, not after
      PageStatus status = nextPage(cursor->read, &cursor->page, &cursor->modRevisions, &cursor->histories);
      cursor->pos = cursor->index = 0;
      if (status == PageStatus::Done) return false;
      if (status == PageStatus::Restarted) {
        cursor->restartedWhile = cursor->read->ranges[range].what;
        return false;
      }
    }
  };
}

}  // namespace

// The plan is made as the pages come, so that the store's part is never held whole: of the store
// the plan keeps only what its changes show. A compaction during the read starts the plan again.
void planFromStore(const Config& config, const SyncRequest& request, SyncRun* run, const PairSeen& seen) {
  PagedRead read = startPagedRead(config.client, pagedRanges(request, run->wanted), run->revision, config.timeout,
                                  run->readHistories);
  std::vector<std::string> lost;  // the warnings of the reads a compaction started again
  for (;;) {
    PageCursor cursor;
    cursor.read = &read;
    run->plan = makePlan(run->wanted, pagedPairs(&cursor, seen), {request.owned, request.scopeRoot}, request.prune);
    if (cursor.restartedWhile.empty()) break;
    lost.push_back("warning: the store was compacted past revision " + std::to_string(read.compactedFrom) +
                   " while reading " + cursor.restartedWhile + "; the plan's keys are read again at revision ");
  }
  run->revision = read.revision;
  run->clusterId = read.clusterId;
  for (std::string& warning : lost) {
    warning += std::to_string(run->revision);
    run->warnings.push_back(warning);
    warn({warning}, request.json);
  }
}

// The ranges are sorted and disjoint, so their pairs one after another are in key order.
NextStoredPair storedPairs(const SyncRun& run) {
  size_t range = 0, pos = 0, index = 0;
  return [&run, range, pos, index](StoredPair* pair) mutable {
    for (; range < run.ranges.size(); ++range, pos = 0, index = 0) {
      if (nextPair(run.ranges[range], &pos, &pair->key, &pair->value)) {
        pair->modRevision = run.modRevisions[range][index];
        if (!run.histories.empty()) {
          pair->createRevision = run.histories[range][index].createRevision;
          pair->version = run.histories[range][index].version;
        }
        ++index;
        return true;
      }
    }
    return false;
  };
}

void refuseConflicts(const std::optional<FileConflict>& conflict, const WantedState& wanted, const Redaction& redact) {
  if (!conflict) return;
  uint32_t first = conflict->first, second = conflict->second;
  auto shown = [&](std::string_view value) { return shownVisible(visible(redact, wanted.key(first), value)); };
  throw Error(shownKey(wanted.key(first)) + " has two values: " + shown(wanted.value(first)) + " at " +
              wanted.place(first) + " and " + shown(wanted.value(second)) + " at " + wanted.place(second));
}

std::string counted(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string refusal(const SyncRequest& request, const Plan& plan, const WantedState& wanted) {
  if (plan.deleted > 0 && wanted.pairs.empty() && !request.allowEmpty)
    return "the plan deletes " + counted(plan.deleted, "key") +
           " while the files write none (give -allow-empty to apply such a plan)";
  if (request.maxDeletes >= 0 && plan.deleted > static_cast<size_t>(request.maxDeletes))
    return "the plan deletes " + counted(plan.deleted, "key") + ", more than -max-deletes " +
           std::to_string(request.maxDeletes) + " allows";
  return "";
}

void applyPlan(const Config& config, const SyncRequest& request, SyncRun* run) {
  run->applying = true;
  std::string stopped =
      applyChanges(config, run->plan, run->revision, run->lock.fence, &run->applied, request.stopRequested);
  if (!stopped.empty()) throw Error(stopped + "; run keyloom-sync again to see the new plan");
}

namespace {

// A line for standard error: the text as it is, or with -json a JSON line as the store client
// writes its own, {"level", "ts", "msg"}, so that a log collector reads every line alike.
std::string stderrLine(bool json, const char* level, std::string_view text) {
  if (!json) return std::string(text) + "\n";
  std::string line = "{\"level\":\"" + std::string(level) + "\",\"ts\":";
  appendJsonString(&line, logTimestamp());
  line += ",\"msg\":";
  appendJsonString(&line, text);
  return line + "}\n";
}

// Writes the warnings on standard error, each on a line of its own.
void warn(const std::vector<std::string>& warnings, bool json) {
  std::string text;
  for (const std::string& w : warnings) text += stderrLine(json, "warn", w);
  writeFully(STDERR_FILENO, text);
}

}  // namespace

void tell(const std::string& note, bool json) { writeFully(STDERR_FILENO, stderrLine(json, "info", note)); }

namespace {

// Looks among the store's pairs for a watcher that keeps the run's scope: it will restore what
// differs from its own files, whatever this run writes. Its key lies in the ranges the plan reads.
// Sets *note to what a one-shot run says of the first one found.
PairSeen watcherFinder(const SyncRequest& request, const SyncRun& run, std::string* note) {
  if (request.watching) return {};
  auto directories = std::make_shared<std::vector<std::string>>(
      watcherDirectories(request.owned, request.scopeRoot, wantedPaths(run.wanted)));
  return [directories, note](const StoredPair& pair) {
    if (note->empty() && isWatcherKeyIn(*directories, pair.key)) *note = watcherNote(pair.value);
  };
}

}  // namespace

std::vector<std::string_view> wantedPaths(const WantedState& wanted) {
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    std::string_view path = topLevelPath(wanted.key(i));
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  return paths;
}

// A wait for another holder is said on standard error, where it does not mix with the plan.
void takeRunLock(const Config& config, const SyncRequest& request, const std::vector<std::string_view>& paths,
                 SyncRun* run) {
  LockRequest lock{lockDirectories(request.lockPath, request.owned, request.scopeRoot, paths), thisHolder(), kLockTtl,
                   request.lockTimeout, config.timeout, request.stopDescriptor};
  if (lock.directories.empty()) return;
  bool waited = false;
  run->lock = takeLock(config.client, lock, [&](const std::string& directory, const std::string& holder) {
    waited = true;
    writeFully(STDERR_FILENO, stderrLine(request.json, "info",
                                         "waiting for the lock " + shownKey(directory) + ", held by " + holder +
                                             ", up to " + formatDuration(request.lockTimeout)));
  });
  if (waited && !run->lock.stopped)
    writeFully(STDERR_FILENO, stderrLine(request.json, "info",
                                         "took the lock after waiting " +
                                             formatDuration(run->lock.waited / 1'000'000 * 1'000'000) +
                                             "; the store is read now"));
}

void releaseRunLock(const Config& config, SyncRun* run) { releaseLock(config.client, &run->lock, config.timeout); }

std::string planSealKey() {
  const char* key = std::getenv("KEYLOOM_SYNC_PLAN_KEY");
  if (key && *key == '\0')
    throw Error("KEYLOOM_SYNC_PLAN_KEY is set but empty: set it to the key that seals saved plans, or unset it");
  return key ? key : "";
}

bool sealRequiredByEnvironment() {
  const char* value = std::getenv("KEYLOOM_SYNC_REQUIRE_SEAL");
  std::string_view text = value ? value : "";
  if (text.empty() || text == "0" || text == "false") return false;
  if (text == "1" || text == "true") return true;
  throw Error("KEYLOOM_SYNC_REQUIRE_SEAL is " + quoted(text) + ": set it to 1 or true to require sealed plans, or 0 or false");
}

uint64_t clusterIdOf(const SyncRun& run) { return run.clusterId; }

int stoppedWaiting(SyncRun* run) {
  run->applied.stopped = true;
  return 0;
}

std::string appliedBeforeFailure(const SyncRun& run) {
  size_t total = run.plan.writes(), done = run.applied.changes;
  std::string text = std::to_string(done) + " of " + counted(total, "change") +
                     (done == 1 || total == 1 ? " is" : " are") + " in the store as planned (" +
                     counted(run.applied.transactions, "transaction") + " applied); each transaction is all or nothing\n";
  if (run.applied.unknown)
    text += "whether a transaction of " + counted(run.applied.unknown, "change") +
            " was applied is unknown: its answer was lost and its keys could not be read\n";
  return text;
}

RunOutcome runOutcome(const SyncRequest& request, const SyncRun& run, const std::string& error) {
  return RunOutcome{request.dryRun,        run.applied,
                    error,                 &run.warnings,
                    run.applied.unknown,   run.alreadyApplied,
                    run.scopeChecked ? &run.changedSincePlan : nullptr};
}

Redaction redactionOf(const SyncRequest& request, const SyncRun& run) {
  Redaction redaction = request.style.redact;
  redaction.globs.insert(redaction.globs.end(), run.saved.redact.begin(), run.saved.redact.end());
  return redaction;
}

void reportJson(const SyncRequest& request, SyncRun* run) {
  say(planJson(run->plan, run->revision, runOutcome(request, *run, ""), redactionOf(request, *run)), IfUnwritten::Throw);
  run->reported = true;
}

std::string failedRunJson(const SyncRequest& request, const SyncRun& run, const std::string& error) {
  if (run.reported) return "";
  if (run.planned && !request.watching)
    return planJson(run.plan, run.revision, runOutcome(request, run, error), redactionOf(request, run));
  return endingJson(run.applied.stopped, error, &run.warnings);
}

int syncStore(const Config& config, const SyncRequest& request, SyncRun* run) {
  std::string sealKey = request.out.empty() ? "" : planSealKey();
  if (!request.out.empty() && request.requireSeal && sealKey.empty())
    throw Error(std::string(kSealRequiredBy) + " requires sealed plans, and KEYLOOM_SYNC_PLAN_KEY is not set: set it to "
                "the key that seals them; nothing was saved");
  readWanted(request.files, run);
  warn(run->warnings, request.json);
  if (!request.dryRun) takeRunLock(config, request, wantedPaths(run->wanted), run);
  if (run->lock.stopped) return stoppedWaiting(run);
  run->readHistories = !request.out.empty();  // a saved plan records them
  std::string watcher;
  planFromStore(config, request, run, watcherFinder(request, *run, &watcher));
  if (!watcher.empty()) tell(watcher, request.json);
  refuseConflicts(run->plan.conflict, run->wanted, request.style.redact);
  run->planned = true;
  if (!request.json) say(planLines(run->plan, request.style) + summaryLine(run->plan), IfUnwritten::Throw);
  if (std::string why = refusal(request, run->plan, run->wanted); !why.empty())
    throw Error(why + "; nothing was written");
  if (!request.out.empty())
    writePlanFile(request.out,
                  savedPlanText(run->plan, {request.owned, request.scopeRoot}, request.prune,
                                request.style.redact.globs, run->revision, clusterIdOf(*run), sealKey));
  if (!request.dryRun && !run->plan.inSync()) {
    applyPlan(config, request, run);
    if (!request.json)
      say((run->applied.stopped ? "stopped by a signal after " : "applied ") + counted(run->applied.changes, "change") +
          " in " + counted(run->applied.transactions, "transaction") + "\n",
          IfUnwritten::Throw);
  }
  releaseRunLock(config, run);
  if (request.json) reportJson(request, run);
  return request.dryRun && !run->plan.inSync() ? 1 : 0;
}
