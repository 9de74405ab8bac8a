#include "store_client.h"

#include <google/protobuf/io/coded_stream.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error.h"

namespace {

// While a large response is copied, how much of it is let go before freed memory is returned.
constexpr size_t kTrimEveryBytes = 16 * 1024 * 1024;

}  // namespace

void storePut(const Store& store, std::string_view key, std::string_view value, Deadline deadline) {
  etcdserverpb::PutRequest request;
  request.set_key(key.data(), key.size());
  request.set_value(value.data(), value.size());
  etcdserverpb::PutResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), false,
         [&](Endpoint& endpoint, grpc::ClientContext* context) {
           return endpoint.stub->Put(context, request, &response);
         });
}

namespace {

// Copies a received message into one block of memory, letting each slice go as soon as it is
// copied and handing the freed memory back to the system as the copy goes on, so that the
// response is held about once, not twice.
RangeResult joinSlices(grpc::ByteBuffer* response) {
  std::vector<grpc::Slice> slices;
  if (!response->Dump(&slices).ok())
    throw Error("rpc error: code = Internal desc = grpc: failed to read the received message");
  response->Clear();
  RangeResult result;
  size_t total = 0;
  for (const grpc::Slice& slice : slices) total += slice.size();
  result.bytes.reset(static_cast<char*>(std::malloc(total + 1)));
  if (!result.bytes) throw std::bad_alloc();
  size_t sinceTrim = 0;
  for (grpc::Slice& slice : slices) {
    std::memcpy(result.bytes.get() + result.size, slice.begin(), slice.size());
    result.size += slice.size();
    sinceTrim += slice.size();
    slice = grpc::Slice();
    if (sinceTrim >= kTrimEveryBytes) {
      malloc_trim(0);
      sinceTrim = 0;
    }
  }
  malloc_trim(0);
  return result;
}

// One Range attempt with the response kept as bytes. The call runs on a completion queue of its own
// that this thread waits on, as a blocking call does.
grpc::Status callRange(Endpoint& endpoint, grpc::ClientContext* context, const etcdserverpb::RangeRequest& request,
                       grpc::ByteBuffer* response) {
  static const std::string method = "/etcdserverpb.KV/Range";
  grpc::CompletionQueue queue;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> call =
      endpoint.rangeStub->PrepareUnaryCall(context, method, request, &queue);
  call->StartCall();
  call->Finish(response, &status, call.get());
  void* tag;
  bool ok;
  queue.Next(&tag, &ok);  // the call's only event: its end
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  // A blocking call reports an answer that ends without a message as Unimplemented.
  if (status.ok() && !response->Valid())
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  return status;
}


// Runs a range request and packs its response; the response must hold the whole range.
RangeResult rangeRequest(StoreClient& client, const etcdserverpb::RangeRequest& request, Deadline deadline,
                         std::vector<int64_t>* modRevisions, std::string_view subject) {
  // The response is taken as raw bytes and its pairs are packed where they stand: an export can be
  // hundreds of megabytes, and a parsed message would hold every key and value a second time.
  grpc::ByteBuffer response;
  invoke(client, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    response.Clear();
    return callRange(endpoint, context, request, &response);
  }, subject);
  RangeResult result = joinSlices(&response);
  packRangeResponse(&result, modRevisions);
  // A store or proxy that cut the response says so; an export of part of the keys would look whole.
  if (result.more) throw Error("the store returned only part of the range");
  return result;
}

}  // namespace

RangeResult storeRange(const Store& store, std::string_view prefix, Deadline deadline) {
  // An empty prefix selects the whole key space.
  return storeRangeAt(store, prefix, prefix.empty() ? "" : prefixRangeEnd(prefix), 0, deadline, nullptr);
}

RangeResult storeRangeAt(const Store& store, std::string_view begin, std::string_view end, int64_t revision,
                         Deadline deadline, std::vector<int64_t>* modRevisions, std::string_view subject) {
  etcdserverpb::RangeRequest request;
  // etcd's spelling of the key space's ends: a zero byte as the key, a zero byte as the end.
  request.set_key(begin.empty() ? std::string(1, '\0') : std::string(begin));
  request.set_range_end(end.empty() ? std::string(1, '\0') : std::string(end));
  request.set_revision(revision);
  return rangeRequest(*store, request, deadline, modRevisions, subject);
}

namespace {

// What the store answers to a read at a revision it has compacted away.
const char kCompactedText[] = "etcdserver: mvcc: required revision has been compacted";
// How often a paged read starts again after a compaction before it gives up.
constexpr int kMaxRestarts = 10;
// The size of a pair in a response, assumed until the first page tells: a first page of 1,024 keys.
constexpr size_t kAssumedPairBytes = 4096;

// The keys per page when KEYLOOM_SYNC_PAGE_KEYS fixes them (a test knob: a small page makes tests
// cross pages with few keys); 0 otherwise.
size_t forcedPageKeys() {
  static const size_t forced = [] {
    const char* text = std::getenv("KEYLOOM_SYNC_PAGE_KEYS");
    return text && *text ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : size_t{0};
  }();
  return forced;
}

// How many keys the next page asks for: kPageBytes over the size of a pair in the responses so far.
int64_t pageKeys(size_t responseBytes, size_t pairs) {
  if (size_t forced = forcedPageKeys()) return static_cast<int64_t>(forced);
  size_t pairBytes = pairs == 0 ? kAssumedPairBytes : std::max<size_t>(1, responseBytes / pairs);
  return static_cast<int64_t>(std::max<size_t>(1, kPageBytes / pairBytes));
}

// One page's Range request, packed into *page (its pairs' revisions appended as packRangeResponse
// appends them); false, reading nothing, when the store has been compacted past the request's revision.
bool readPage(StoreClient& client, const etcdserverpb::RangeRequest& request, const Deadline& deadline,
              RangeResult* page, size_t* responseBytes, std::vector<int64_t>* modRevisions,
              std::vector<KeyHistory>* histories, std::string_view subject) {
  grpc::ByteBuffer response;
  bool compacted = false;
  invoke(client, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    response.Clear();
    grpc::Status status = callRange(endpoint, context, request, &response);
    compacted = status.error_message() == kCompactedText;
    return compacted ? grpc::Status::OK : status;
  }, subject);
  if (compacted) return false;
  *page = joinSlices(&response);
  *responseBytes = page->size;
  packRangeResponse(page, modRevisions, histories);
  return true;
}

// The pairs read so far, growing page by page in one block. Its room doubles: the room not yet
// written is address space only, and a large block grows without being copied (glibc moves its pages).
struct JoinedPages {
  RangeResult result;
  size_t room = 0;
};

// Appends a packed page's pairs to `joined`; the first page's block becomes the joined one.
void appendPage(JoinedPages* joined, RangeResult page) {
  if (!joined->result.bytes) {
    joined->room = page.size;
    joined->result.bytes = std::move(page.bytes);
    joined->result.size = page.size;
    return;
  }
  size_t needed = joined->result.size + page.size;
  if (needed > joined->room) {
    size_t room = std::max(needed, joined->room * 2);
    char* grown = static_cast<char*>(std::realloc(joined->result.bytes.get(), room));
    if (!grown) throw std::bad_alloc();
    joined->result.bytes.release();
    joined->result.bytes.reset(grown);
    joined->room = room;
  }
  std::memcpy(joined->result.bytes.get() + joined->result.size, page.bytes.get(), page.size);
  joined->result.size = needed;
}

// Where the request of a page that starts at `start` ends: the sample's key about `limit` keys
// further, or the range's end when the sample has none that far.
std::string_view pageEnd(const RangeSample& sample, std::string_view start, int64_t limit, std::string_view end) {
  if (sample.every == 0) return end;
  auto after = std::upper_bound(sample.keys.begin(), sample.keys.end(), start,
                                [](std::string_view a, const std::string& b) { return a < b; });
  size_t step = std::max<size_t>(1, static_cast<size_t>(limit) / sample.every);
  size_t at = static_cast<size_t>(after - sample.keys.begin()) + step - 1;
  if (at >= sample.keys.size()) return end;
  std::string_view key = sample.keys[at];
  // The end of the key space is spelled as a zero byte: every key lies before it.
  return end == std::string_view("\0", 1) || key < end ? key : end;
}

// The key after which the next page begins: the page's last key with a zero byte appended, the
// first key after it; empty for a page without pairs.
std::string nextPageKey(const RangeResult& page) {
  size_t pos = 0;
  std::string_view key, value, last;
  bool any = false;
  while (nextPair(page, &pos, &key, &value)) {
    last = key;
    any = true;
  }
  return any ? std::string(last) + '\0' : std::string();
}

}  // namespace

PagedRead startPagedRead(const Store& store, std::vector<PagedRange> ranges, int64_t revision, Duration timeout,
                         bool histories) {
  PagedRead read;
  read.store = store;
  read.ranges = std::move(ranges);
  read.timeout = timeout;
  read.histories = histories;
  read.revision = revision;
  // etcd's spelling of the key space's start: a zero byte.
  if (!read.ranges.empty()) read.key = read.ranges[0].range.begin.empty() ? std::string(1, '\0') : read.ranges[0].range.begin;
  return read;
}

namespace {

// Sets the read to the start of range `index` (or past the last range).
void enterRange(PagedRead* read, size_t index) {
  read->range = index;
  read->pageNumber = 0;
  read->requestEnd.clear();
  if (index < read->ranges.size())
    read->key = read->ranges[index].range.begin.empty() ? std::string(1, '\0') : read->ranges[index].range.begin;
}

// After a compaction: the read starts again from its first range at the newest revision. Pages of
// two revisions would be no state the store ever held.
PageStatus restartRead(PagedRead* read) {
  const PagedRange& range = read->ranges[read->range];
  if (++read->restarts > kMaxRestarts)
    throw Error(std::string(kCompactedText) + " (reading " + range.what + ": compacted during " +
                std::to_string(kMaxRestarts + 1) + " reads one after another)");
  read->compactedFrom = read->revision;
  read->revision = 0;
  enterRange(read, 0);
  return PageStatus::Restarted;
}

}  // namespace

PageStatus nextPage(PagedRead* read, RangeResult* page, std::vector<int64_t>* modRevisions,
                    std::vector<KeyHistory>* histories) {
  if (read->range >= read->ranges.size()) return PageStatus::Done;
  const PagedRange& range = read->ranges[read->range];
  // etcd's spelling of the key space's end: a zero byte as the range's end.
  std::string rangeEnd = range.range.end.empty() ? std::string(1, '\0') : range.range.end;
  etcdserverpb::RangeRequest request;
  request.set_key(read->key);
  request.set_revision(read->revision);
  request.set_limit(pageKeys(read->responseBytes, read->pairs));
  // A request that ended at a sample key before goes on to the next one.
  if (read->requestEnd.empty() || read->requestEnd == read->key)
    read->requestEnd = std::string(pageEnd(range.sample, read->key, request.limit(), rangeEnd));
  request.set_range_end(read->requestEnd);
  modRevisions->clear();
  if (histories) histories->clear();
  std::string number = std::to_string(++read->pageNumber);
  Deadline deadline = deadlineAfter(read->timeout, "reading page " + number + " of " + range.what);
  size_t bytes = 0;
  if (!readPage(*read->store, request, deadline, page, &bytes, modRevisions, read->histories ? histories : nullptr,
                "reading " + range.what))
    return restartRead(read);
  read->responseBytes += bytes;
  read->pairs += modRevisions->size();
  if (read->revision == 0) read->revision = page->revision;
  if (read->clusterId == 0) read->clusterId = page->clusterId;
  // The header names the store's newest revision; the page holds the pinned one.
  page->revision = read->revision;
  if (page->more) {
    std::string next = nextPageKey(*page);
    // A store that says more keys follow must have sent some; otherwise the read would not end.
    if (next.empty()) throw Error("the store answered a page of the range without keys but with more to come");
    read->key = std::move(next);
  } else if (read->requestEnd != rangeEnd) {
    // The part up to the sample key is read: the next page starts there.
    read->key = read->requestEnd;
  } else {
    enterRange(read, read->range + 1);
  }
  return PageStatus::Page;
}

namespace {

// Hands back the room of the joined pages that was not needed.
void shrinkToFit(JoinedPages* joined) {
  if (joined->result.size >= joined->room) return;
  if (char* shrunk = static_cast<char*>(std::realloc(joined->result.bytes.get(), std::max<size_t>(1, joined->result.size)))) {
    joined->result.bytes.release();
    joined->result.bytes.reset(shrunk);
  }
}

}  // namespace

RangeResult storeRangePaged(const Store& store, std::string_view begin, std::string_view end, int64_t revision,
                            Duration timeout, std::vector<int64_t>* modRevisions, std::string_view what,
                            const RangeSample& sample, std::vector<KeyHistory>* histories) {
  std::vector<int64_t> ignored;
  std::vector<int64_t>* revisions = modRevisions ? modRevisions : &ignored;
  size_t kept = revisions->size(), keptHistories = histories ? histories->size() : 0;
  PagedRead read = startPagedRead(store, {{{std::string(begin), std::string(end)}, std::string(what), sample}},
                                  revision, timeout, histories != nullptr);
  JoinedPages joined;
  RangeResult page;
  std::vector<int64_t> pageRevisions;
  std::vector<KeyHistory> pageHistories;
  for (;;) {
    PageStatus status = nextPage(&read, &page, &pageRevisions, &pageHistories);
    if (status == PageStatus::Done) break;
    if (status == PageStatus::Restarted) {
      joined = JoinedPages{};
      revisions->resize(kept);
      if (histories) histories->resize(keptHistories);
      continue;
    }
    revisions->insert(revisions->end(), pageRevisions.begin(), pageRevisions.end());
    if (histories) histories->insert(histories->end(), pageHistories.begin(), pageHistories.end());
    appendPage(&joined, std::move(page));
  }
  shrinkToFit(&joined);
  RangeResult result = std::move(joined.result);
  result.revision = read.revision;
  result.clusterId = read.clusterId;
  result.compactedFrom = read.compactedFrom;
  return result;
}

namespace {

// What the store answers to a transaction over its limits, which it has then not applied.
const char kTooManyOpsText[] = "etcdserver: too many operations in txn request";
const char kTooLargeText[] = "etcdserver: request is too large";

// The transaction: each key's revision compared, then the writes when all hold, otherwise a read
// of each key, so that the caller learns which key changed.
etcdserverpb::TxnRequest guardedTxnRequest(const std::vector<GuardedWrite>& writes) {
  etcdserverpb::TxnRequest request;
  for (const GuardedWrite& w : writes) {
    etcdserverpb::Compare* compare = request.add_compare();
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::MOD);  // an absent key has mod revision 0
    compare->set_key(w.key.data(), w.key.size());
    compare->set_mod_revision(w.expectedModRevision);
    etcdserverpb::RequestOp* op = request.add_success();
    if (w.remove) {
      op->mutable_request_delete_range()->set_key(w.key.data(), w.key.size());
    } else {
      op->mutable_request_put()->set_key(w.key.data(), w.key.size());
      op->mutable_request_put()->set_value(w.value.data(), w.value.size());
    }
    request.add_failure()->mutable_request_range()->set_key(w.key.data(), w.key.size());
  }
  return request;
}

// The bytes a field of `size` bytes takes in a message with a one-byte tag: tag, length, content.
size_t fieldBytes(size_t size) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size; }

// The bytes an int64 field takes with its one-byte tag.
size_t int64FieldBytes(int64_t value) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(value));
}

// The keys' states from the reads of a transaction, one read per key; a response that does not
// hold exactly one read for each key is malformed.
std::vector<TxnOutcome::KeyState> keyStates(const etcdserverpb::TxnResponse& response, size_t keys) {
  if (static_cast<size_t>(response.responses_size()) != keys)
    throw Error("the store answered a transaction of " + std::to_string(keys) + " reads with " +
                std::to_string(response.responses_size()));
  std::vector<TxnOutcome::KeyState> states;
  states.reserve(keys);
  for (const etcdserverpb::ResponseOp& op : response.responses()) {
    if (!op.has_response_range()) throw Error("the store answered a read of a transaction with something else");
    const etcdserverpb::RangeResponse& range = op.response_range();
    if (range.kvs_size() == 0)
      states.push_back({false, "", 0});
    else
      states.push_back({true, range.kvs(0).value(), range.kvs(0).mod_revision()});
  }
  return states;
}

// Adds the write fence to a guarded transaction: each fence key compared with its lease, and read
// when a guard fails, after the writes' keys.
void addFence(const WriteFence& fence, etcdserverpb::TxnRequest* request) {
  for (const std::string& key : fence.keys) {
    etcdserverpb::Compare* compare = request->add_compare();
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::LEASE);  // an absent key has lease 0
    compare->set_key(key);
    compare->set_lease(fence.lease);
    request->add_failure()->mutable_request_range()->set_key(key);
  }
}

// Throws when a fence key of a transaction that was not applied is no longer on the fence's lease.
void checkFence(const WriteFence& fence, const etcdserverpb::TxnResponse& response, size_t writes) {
  if (static_cast<size_t>(response.responses_size()) != writes + fence.keys.size())
    throw Error("the store answered a transaction of " + std::to_string(writes + fence.keys.size()) +
                " reads with " + std::to_string(response.responses_size()));
  for (size_t i = 0; i < fence.keys.size(); ++i) {
    const etcdserverpb::RangeResponse& range = response.responses(static_cast<int>(writes + i)).response_range();
    if (range.kvs_size() == 0 || range.kvs(0).lease() != fence.lease)
      throw Error(fence.describe + " was lost (its key " + fence.keys[i] +
                  " is gone: the lease expired or was revoked); that transaction wrote nothing");
  }
}

// True for the failures after which a sent transaction may or may not have been applied: its
// answer was lost or came too late.
bool outcomeUnknown(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNKNOWN ||
         code == grpc::StatusCode::INTERNAL;
}

}  // namespace

size_t guardedWriteBytes(const GuardedWrite& w) {
  size_t key = fieldBytes(w.key.size());
  // Compare: target MOD, the key, the revision (set even when 0, as a oneof member is).
  size_t compare = 2 + key + int64FieldBytes(w.expectedModRevision);
  size_t write = w.remove ? fieldBytes(key) : fieldBytes(key + (w.value.empty() ? 0 : fieldBytes(w.value.size())));
  size_t read = fieldBytes(key);
  return fieldBytes(compare) + fieldBytes(write) + fieldBytes(read);
}

size_t guardedTxnBytes(const std::vector<GuardedWrite>& writes) { return guardedTxnRequest(writes).ByteSizeLong(); }

TxnOutcome storeGuardedTxn(const Store& store, const std::vector<GuardedWrite>& writes, const WriteFence& fence,
                           Deadline deadline, std::string_view subject) {
  etcdserverpb::TxnRequest request = guardedTxnRequest(writes);
  addFence(fence, &request);
  size_t bytes = request.ByteSizeLong();
  if (bytes > kMaxRequestBytes)
    return {TxnOutcome::Result::TooLarge, tooLargeToSend(bytes), {}};
  etcdserverpb::TxnResponse response;
  std::string refusal;
  bool sent = false;
  grpc::StatusCode lastCode = grpc::StatusCode::OK;
  // A repeated attempt is safe: if an earlier one was applied after all, its guard fails now and
  // the keys' states show it.
  auto attempt = [&](Endpoint& endpoint, grpc::ClientContext* context) {
    sent = true;
    grpc::Status status = endpoint.stub->Txn(context, request, &response);
    lastCode = status.error_code();
    // Limits on a request's operations or size: the store's own, or gRPC's on a message.
    bool tooLarge = !status.ok() && (status.error_message() == kTooManyOpsText || status.error_message() == kTooLargeText ||
                                     status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED);
    refusal = tooLarge ? statusText(status) : "";
    return tooLarge ? grpc::Status::OK : status;
  };
  try {
    invoke(*store, deadline, bytes, true, attempt, subject);
  } catch (const Error& failure) {
    // A transaction that was sent but whose answer never came may have been applied: the caller
    // finds out by reading its keys. Any other failure means it was not.
    if (!sent || !outcomeUnknown(lastCode)) throw;
    return {TxnOutcome::Result::Unanswered, failure.what(), {}};
  }
  if (!refusal.empty()) return {TxnOutcome::Result::TooLarge, refusal, {}};
  if (response.succeeded()) return {TxnOutcome::Result::Applied, "", {}};
  checkFence(fence, response, writes.size());
  // The fence's reads come after the writes' keys.
  response.mutable_responses()->DeleteSubrange(static_cast<int>(writes.size()), static_cast<int>(fence.keys.size()));
  return {TxnOutcome::Result::Guarded, "", keyStates(response, writes.size())};
}

std::vector<TxnOutcome::KeyState> storeKeyStates(const Store& store, const std::vector<std::string_view>& keys,
                                                 Deadline deadline) {
  etcdserverpb::TxnRequest request;
  for (std::string_view key : keys) request.add_success()->mutable_request_range()->set_key(key.data(), key.size());
  etcdserverpb::TxnResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Txn(context, request, &response);
  });
  return keyStates(response, keys.size());
}

int64_t storeRevision(const Store& store, Deadline deadline) {
  // A read of one key that never exists ("\0"): its answer's header carries the revision.
  etcdserverpb::RangeRequest request;
  request.set_key(std::string(1, '\0'));
  etcdserverpb::RangeResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Range(context, request, &response);
  });
  return response.header().revision();
}

namespace {

// The keys of a range response, with their revisions.
std::vector<ListedKey> listedKeys(const etcdserverpb::RangeResponse& range) {
  std::vector<ListedKey> keys;
  for (const etcdserverpb::KeyValue& kv : range.kvs())
    keys.push_back({kv.key(), kv.value(), kv.create_revision(), kv.mod_revision()});
  return keys;
}

// Makes *request read every key that begins with `prefix`, ascending by creation revision.
void listByCreate(etcdserverpb::RangeRequest* request, std::string_view prefix) {
  request->set_key(prefix.data(), prefix.size());
  request->set_range_end(prefixRangeEnd(prefix));
  request->set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  request->set_sort_target(etcdserverpb::RangeRequest::CREATE);
}

}  // namespace

PutAndListResult storePutAndList(const Store& store, const std::vector<std::pair<std::string, std::string>>& puts,
                                 int64_t lease, const std::vector<std::string>& prefixes, Deadline deadline,
                                 std::string_view subject) {
  etcdserverpb::TxnRequest request;
  for (const auto& [key, value] : puts) {
    etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
  }
  for (const std::string& prefix : prefixes) listByCreate(request.add_success()->mutable_request_range(), prefix);
  etcdserverpb::TxnResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Txn(context, request, &response);
  }, subject);
  PutAndListResult result{response.header().revision(), {}};
  for (int i = static_cast<int>(puts.size()); i < response.responses_size(); ++i)
    result.listed.push_back(listedKeys(response.responses(i).response_range()));
  return result;
}
