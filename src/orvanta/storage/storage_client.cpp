/*
 * Two adapters carry the same storage contract over two transports. One sends each operation by
 * name through a remote reference and turns the generic values of the answer into typed results;
 * the other makes requests through the HTTP storage client. Allocation and lookup hand out one
 * writer or reader object per share, which holds its own reference or its own client, index and
 * share number, so it goes on working after the adapter call has returned. Over HTTP a writer also
 * keeps the upload progress that its writes receive, and closing is decided from that state alone,
 * so the last write must have been started before close is called.
 */
#include "orvanta/storage/storage_client.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/value.h"
#include "platform/structlog/json.h"

namespace orvanta::storage {

namespace asio = boost::asio;
using platform::rpc::RemoteException;
using platform::rpc::RemoteReference;
using RValue = platform::rpc::Value;

namespace {

// Cuts an answer to the length asked for.
Bytes at_most(Bytes data, uint64_t length) {
  // Only a longer answer is touched: with length 4, nine bytes become four and two bytes stay two.
  // The cast cannot lose anything, because length is below data.size() here.
  if (data.size() > length) data.resize(static_cast<size_t>(length));
  return data;
}

// Each entry becomes an (offset, size) tuple in the vector's order. That order matters, since
// read_data_of matches answers to entries by position.
RValue read_vector_value(const ReadVector& readv) {
  RValue::Items items;
  for (const auto& r : readv) items.push_back(RValue::tuple({r.offset, r.size}));
  return RValue::list(std::move(items));
}

// A reader's answer per share, each cut to the read vector's sizes.
std::map<ShareNum, ReadData> read_data_of(const RValue& v, const ReadVector& readv) {
  std::map<ShareNum, ReadData> out;
  for (const auto& [k, list] : v.entries()) {
    // The entry is created before any data is added, so a share answered with an empty list still
    // appears in the result.
    ReadData& data = out[ShareNum(k.as_int())];
    for (size_t i = 0; i < list.items().size(); ++i) {
      Bytes b(list.items()[i].as_bytes());
      // With a read vector of {0, 2}, {5, 1}, the first item is cut to 2 bytes and the second to
      // 1. The index check keeps readv[i] in range when an answer has more items than were asked
      // for.
      data.push_back(i < readv.size() ? at_most(std::move(b), readv[i].size) : std::move(b));
    }
  }
  return out;
}

// A bucket writer or reader of the server, through its remote reference.
class RemoteBucketWriter final : public IRemoteBucketWriter {
 public:
  explicit RemoteBucketWriter(std::shared_ptr<RemoteReference> ref) : ref_(std::move(ref)) {}
  asio::awaitable<void> write(Offset offset, ShareData data) override {
    // The write ends only when the server has answered, so a refusal surfaces here and not first
    // at close().
    co_await ref_->call_remote("write", offset, std::move(data));
  }
  asio::awaitable<void> close() override { co_await ref_->call_remote("close"); }
  asio::awaitable<void> abort() override { co_await ref_->call_remote("abort"); }

 private:
  std::shared_ptr<RemoteReference> ref_;
};

class RemoteBucketReader final : public IRemoteBucketReader {
 public:
  explicit RemoteBucketReader(std::shared_ptr<RemoteReference> ref) : ref_(std::move(ref)) {}
  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    RValue v = co_await ref_->call_remote("read", offset, length);
    co_return at_most(Bytes(v.as_bytes()), length);
  }
  asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    co_await ref_->call_remote("advise_corrupt_share", std::move(reason));
  }

 private:
  std::shared_ptr<RemoteReference> ref_;
};

}  // namespace

// --- over the remote-object protocol ----------------------------------------------------

std::shared_ptr<RemoteReference> RemoteObjectStorageServer::rref() const {
  // The getter is asked again for every operation, so a reference replaced after a reconnect is
  // used from the next call on. An unset getter counts as having no reference.
  auto r = get_rref_ ? get_rref_() : nullptr;
  if (!r) throw platform::rpc::DeadReferenceError("not connected to the storage server");
  return r;
}

asio::awaitable<VersionMessage> RemoteObjectStorageServer::get_version() {
  // The pointer returned by rref() is a temporary that lives to the end of the full expression, so
  // it holds the reference until the awaited answer is in.
  RValue v = co_await rref()->call_remote("get_version");
  co_return v.to_cbor();
}

// The answer is a pair: item 0 holds the share numbers the server already has, item 1 maps each
// allocated number to a remote writer object. Each writer is bound to the object returned here and
// does not go through rref() again.
asio::awaitable<AllocateBucketsResult> RemoteObjectStorageServer::allocate_buckets(
    StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
    std::set<ShareNum> sharenums, Offset allocated_size, Canary canary) {
  RValue::Items numbers;
  for (ShareNum n : sharenums) numbers.emplace_back(n.value());
  RValue answer = co_await rref()->call_remote(
      "allocate_buckets", storage_index.bytes(), renew_secret.bytes(), cancel_secret.bytes(),
      RValue::set(std::move(numbers)), allocated_size, RValue(std::move(canary)));
  AllocateBucketsResult result;
  for (const RValue& n : answer[0].items()) result.already_have.insert(ShareNum(n.as_int()));
  for (const auto& [n, ref] : answer[1].entries())
    result.writers[ShareNum(n.as_int())] = std::make_shared<RemoteBucketWriter>(ref.as_remote());
  co_return result;
}

asio::awaitable<void> RemoteObjectStorageServer::add_lease(StorageIndex storage_index,
                                                           LeaseRenewSecret renew_secret,
                                                           LeaseCancelSecret cancel_secret) {
  co_await rref()->call_remote("add_lease", storage_index.bytes(), renew_secret.bytes(),
                               cancel_secret.bytes());
}

asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> RemoteObjectStorageServer::get_buckets(
    StorageIndex storage_index) {
  RValue answer = co_await rref()->call_remote("get_buckets", storage_index.bytes());
  std::map<ShareNum, RemoteBucketReaderPtr> readers;
  // No entries leave an empty map rather than an error.
  for (const auto& [n, ref] : answer.entries())
    readers[ShareNum(n.as_int())] = std::make_shared<RemoteBucketReader>(ref.as_remote());
  co_return readers;
}

// An empty share list is forwarded as it is, which leaves its meaning to the server. The read
// vector is used twice, for the request and then to cut the answer.
asio::awaitable<std::map<ShareNum, ReadData>> RemoteObjectStorageServer::slot_readv(
    StorageIndex storage_index, std::vector<ShareNum> shares, ReadVector readv) {
  RValue::Items numbers;
  for (ShareNum n : shares) numbers.emplace_back(n.value());
  RValue answer =
      co_await rref()->call_remote("slot_readv", storage_index.bytes(),
                                   RValue::list(std::move(numbers)), read_vector_value(readv));
  co_return read_data_of(answer, readv);
}

// Rebuilds each share's vectors as a (tests, writes, new length) tuple keyed by share number. The
// answer is a pair: whether the writes were applied, and the read data by share.
asio::awaitable<TestAndWriteResult> RemoteObjectStorageServer::slot_testv_and_readv_and_writev(
    StorageIndex storage_index, SlotSecrets secrets, ClientTestAndWriteVectorsForShares tw_vectors,
    ReadVector r_vector) {
  RValue::Entries shares;
  // The loop takes non-const references so that specimens and write data can be moved out of
  // tw_vectors, which this coroutine owns by value.
  for (auto& [n, v] : tw_vectors) {
    RValue::Items tests, writes;
    // The wire's tests carry their operator; equality is the only one.
    for (auto& t : v.test)
      tests.push_back(RValue::tuple({t.offset, t.size, RValue("eq"_b), std::move(t.specimen)}));
    for (auto& w : v.write) writes.push_back(RValue::tuple({w.offset, std::move(w.data)}));
    // An absent length travels as an empty Value, so it is not mistaken for a length of 0.
    RValue new_length = v.new_length ? RValue(*v.new_length) : RValue();
    shares.emplace_back(n.value(), RValue::tuple({RValue::list(std::move(tests)),
                                                  RValue::list(std::move(writes)), new_length}));
  }
  // The tuple carries no names; only this order tells the three secrets apart.
  RValue secret_values = RValue::tuple(
      {secrets.write_enabler.bytes(), secrets.renew_secret.bytes(), secrets.cancel_secret.bytes()});
  RValue answer = co_await rref()->call_remote(
      "slot_testv_and_readv_and_writev", storage_index.bytes(), std::move(secret_values),
      RValue::dict(std::move(shares)), read_vector_value(r_vector));
  co_return TestAndWriteResult{answer[0].as_bool(), read_data_of(answer[1], r_vector)};
}

asio::awaitable<void> RemoteObjectStorageServer::advise_corrupt_share(Bytes share_type,
                                                                      StorageIndex storage_index,
                                                                      ShareNum shnum,
                                                                      Bytes reason) {
  try {
    // Calling rref() inside the try means a missing connection is logged like a failed call, and
    // the caller sees success in both cases.
    co_await rref()->call_remote("advise_corrupt_share", std::move(share_type),
                                 storage_index.bytes(), shnum.value(), std::move(reason));
  } catch (...) {
    log::msg("Error from remote call to advise_corrupt_share",
             {{"facility", "quarn.storage"}, {"level", log::UNUSUAL}}, std::current_exception());
  }
}

// --- over HTTP ---------------------------------------------------------------------------

namespace {

// Runs `op`, turning an unexpected HTTP answer into the failure a remote
// object would give.
template <typename T>
asio::awaitable<T> as_remote_call(asio::awaitable<T> op) {
  // An awaitable starts running when it is awaited, so exceptions from the body of op arise inside
  // this try. Types other than ClientException pass through unchanged.
  try {
    co_return co_await std::move(op);
  } catch (const ClientException& e) {
    throw RemoteException(e.type_name(), e.what());
  }
}

// Runs `op`, taking a 404 answer for success.
asio::awaitable<void> not_found_is_fine(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const ClientException& e) {
    // Other codes leave as the same ClientException, so an enclosing as_remote_call can still
    // convert them.
    if (e.code() != 404) throw;
  }
}

// Sends one share in chunks and remembers what the server last said about it: complete or not, and
// which bytes it lacks. Writes may overlap; they are counted, and a one-shot event wakes close()
// when the count returns to zero. Running writes refer to this object, so it must outlive them.
class HTTPBucketWriter final : public IRemoteBucketWriter {
 public:
  HTTPBucketWriter(StorageClientPtr client, StorageIndex si, ShareNum n, Bytes upload_secret,
                   uint64_t allocated_size)
      : client_(std::move(client)), si_(std::move(si)), n_(n), secret_(std::move(upload_secret)) {
    // Until a write is answered the whole share is missing, so closing an untouched 20-byte share
    // reports [0, 20).
    if (allocated_size > 0) missing_.push_back({0, allocated_size});
  }

  asio::awaitable<void> write(Offset offset, ShareData data) override {
    if (data.empty()) co_return;  // nothing to send; the server refuses empty ranges
    // A one-shot fires once, so each batch of overlapping writes needs its own. The write that
    // takes the count from 0 to 1 makes it, and later ones join it.
    if (in_flight_++ == 0) drained_ = std::make_shared<util::OneShot<void>>();
    auto drained = drained_;
    struct Done {
      HTTPBucketWriter& w;
      std::shared_ptr<util::OneShot<void>> d;
      // The destructor runs when the request throws too, so a failed last write still wakes
      // close(). With two overlapping writes the count goes 2, 1, 0, and only the one that ends
      // last fires.
      ~Done() {
        if (--w.in_flight_ == 0) d->fire_if_not_fired();
      }
    } done{*this, drained};
    UploadProgress progress = co_await as_remote_call(StorageClientImmutables::write_share_chunk(
        client_, si_, n_, secret_, offset, std::move(data)));
    // Reached only when the request succeeded. A failed write leaves the list alone, so close()
    // can still name its bytes.
    missing_ = progress.required;
    // The flag is set and never cleared, so a progress answer handled late cannot undo completion.
    if (progress.finished) finished_ = true;
  }

  // Sends no request. If the share is not yet complete it waits for the running writes, then
  // either returns or throws with the missing ranges; a 20-byte share with its first 10 bytes
  // written gives [10, 20).
  asio::awaitable<void> close() override {
    if (!finished_ && in_flight_ > 0) {
      // The local copy keeps this batch's event alive, as a new batch may replace the member while
      // close() is suspended.
      auto drained = drained_;
      co_await drained->when_fired();
    }
    if (finished_) co_return;
    std::string ranges;
    // Ranges are half-open and joined with commas: {0, 5} and {10, 20} become "[0, 5), [10, 20)".
    for (const auto& r : missing_)
      ranges += fmt::format("{}[{}, {})", ranges.empty() ? "" : ", ", r.begin, r.end);
    throw ValueError(fmt::format("share {} is not complete: bytes {} were never written",
                                 n_.value(), ranges.empty() ? "of it" : ranges));
  }

  // Does not wait for writes in flight and leaves the progress fields as they are.
  asio::awaitable<void> abort() override {
    co_await as_remote_call(StorageClientImmutables::abort_upload(client_, si_, n_, secret_));
  }

 private:
  StorageClientPtr client_;
  StorageIndex si_;
  ShareNum n_;
  Bytes secret_;
  bool finished_ = false;
  std::vector<RequiredRange> missing_;
  int in_flight_ = 0;
  // Null until the first non-empty write. close() looks at it only while in_flight_ is above 0,
  // when it is set.
  std::shared_ptr<util::OneShot<void>> drained_;
};

// Holds no object on the server, just the share's coordinates, so each read stands on its own.
class HTTPBucketReader final : public IRemoteBucketReader {
 public:
  HTTPBucketReader(StorageClientPtr client, StorageIndex si, ShareNum n)
      : client_(std::move(client)), si_(std::move(si)), n_(n) {}

  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    Bytes data = co_await as_remote_call(
        StorageClientImmutables::read_share_chunk(client_, si_, n_, offset, length));
    co_return at_most(std::move(data), length);
  }

  asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    std::string text = platform::structlog::decode_utf8(
        reason.view(), platform::structlog::Utf8Errors::backslashreplace);
    // The 404 filter has to be the inner one. Swapped, as_remote_call would turn the 404 into a
    // RemoteException first and the filter would no longer catch it.
    co_await as_remote_call(not_found_is_fine(
        StorageClientImmutables::advise_corrupt_share(client_, si_, n_, std::move(text))));
  }

 private:
  StorageClientPtr client_;
  StorageIndex si_;
  ShareNum n_;
};

// One mutable read, for slot_readv: owns what it uses.
asio::awaitable<Bytes> read_mutable(StorageClientPtr client, StorageIndex si, ShareNum n,
                                    uint64_t offset, uint64_t size) {
  // The parameters are taken by value and live in this coroutine's frame until the request ends,
  // so slot_readv can collect many such reads before any of them is awaited.
  Bytes data = co_await StorageClientMutables::read_share_chunk(client, si, n, offset, size);
  co_return at_most(std::move(data), size);
}

}  // namespace

// The adapter's own operations let a ClientException through, apart from the 404 and 401 cases
// handled below; the bucket objects are what convert it.
asio::awaitable<VersionMessage> HTTPStorageServer::get_version() {
  co_return co_await StorageClientGeneral::get_version(client_);
}

asio::awaitable<AllocateBucketsResult> HTTPStorageServer::allocate_buckets(
    StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
    std::set<ShareNum> sharenums, Offset allocated_size, Canary) {
  Bytes upload_secret(20, 0);
  // RAND_bytes returns 1 only on success. Any other result ends the call before a request is made,
  // so no upload starts with a secret that was not drawn.
  if (RAND_bytes(upload_secret.udata(), static_cast<int>(upload_secret.size())) != 1)
    throw RuntimeError("no random bytes for the upload secret");
  // The index and upload secret are not moved, because the writers below still need them.
  ImmutableCreateResult created = co_await StorageClientImmutables::create(
      client_, storage_index, std::move(sharenums), allocated_size, upload_secret, renew_secret,
      cancel_secret);
  AllocateBucketsResult result;
  result.already_have = created.already_have;
  // Writers follow the server's answer, not the request: asking for 0, 1 and 2 when 0 is already
  // stored gives writers for 1 and 2.
  for (ShareNum n : created.allocated)
    result.writers[n] = std::make_shared<HTTPBucketWriter>(client_, storage_index, n, upload_secret,
                                                           allocated_size);
  co_return result;
}

asio::awaitable<void> HTTPStorageServer::add_lease(StorageIndex storage_index,
                                                   LeaseRenewSecret renew_secret,
                                                   LeaseCancelSecret cancel_secret) {
  co_await not_found_is_fine(StorageClientGeneral::add_or_renew_lease(
      client_, std::move(storage_index), std::move(renew_secret), std::move(cancel_secret)));
}

asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> HTTPStorageServer::get_buckets(
    StorageIndex storage_index) {
  std::set<ShareNum> shares = co_await StorageClientImmutables::list_shares(client_, storage_index);
  std::map<ShareNum, RemoteBucketReaderPtr> readers;
  // Creating a reader sends nothing; the listing above is the only request.
  for (ShareNum n : shares)
    readers[n] = std::make_shared<HTTPBucketReader>(client_, storage_index, n);
  co_return readers;
}

asio::awaitable<std::map<ShareNum, ReadData>> HTTPStorageServer::slot_readv(
    StorageIndex storage_index, std::vector<ShareNum> shares, ReadVector readv) {
  if (shares.empty()) {
    std::set<ShareNum> listed = co_await StorageClientMutables::list_shares(client_, storage_index);
    shares.assign(listed.begin(), listed.end());
  }
  std::map<ShareNum, ReadData> out;
  // One range of one share (a reader's usual call) needs no gathering.
  if (shares.size() == 1 && readv.size() == 1) {
    const ReadVectorEntry& r = readv.front();
    Bytes data =
        co_await read_mutable(client_, std::move(storage_index), shares.front(), r.offset, r.size);
    out[shares.front()].push_back(std::move(data));
    co_return out;
  }
  // Results are matched by position, so sending and unpacking must loop alike: shares outside,
  // ranges inside. Shares 1 and 4 with two ranges each put data[0] and data[1] under share 1,
  // data[2] and data[3] under share 4.
  std::vector<asio::awaitable<Bytes>> reads;
  for (ShareNum n : shares)
    for (const auto& r : readv)
      reads.push_back(read_mutable(client_, storage_index, n, r.offset, r.size));
  std::vector<Bytes> data = co_await util::gather_results(std::move(reads));
  size_t i = 0;
  for (ShareNum n : shares) {
    // Made before the inner loop, so a share appears even when the read vector is empty.
    ReadData& d = out[n];
    for (size_t k = 0; k < readv.size(); ++k) d.push_back(std::move(data[i++]));
  }
  co_return out;
}

asio::awaitable<TestAndWriteResult> HTTPStorageServer::slot_testv_and_readv_and_writev(
    StorageIndex storage_index, SlotSecrets secrets, ClientTestAndWriteVectorsForShares tw_vectors,
    ReadVector r_vector) {
  try {
    co_return co_await StorageClientMutables::read_test_write_chunks(
        client_, storage_index, secrets.write_enabler, secrets.renew_secret, secrets.cancel_secret,
        std::move(tw_vectors), std::move(r_vector));
  } catch (const ClientException& e) {
    if (e.code() != 401) throw;
  }
  // Reached only after a 401, since success returns inside the try and other codes are rethrown.
  // The type name matches what the remote-object protocol reports, so callers can test
  // remote_type() the same way for both.
  throw RemoteException("orvanta.interfaces.BadWriteEnablerError",
                        "Unauthorized write, possibly you passed the wrong write enabler?");
}

asio::awaitable<void> HTTPStorageServer::advise_corrupt_share(Bytes share_type,
                                                              StorageIndex storage_index,
                                                              ShareNum shnum, Bytes reason) {
  std::string text = platform::structlog::decode_utf8(
      reason.view(), platform::structlog::Utf8Errors::backslashreplace);
  // The two kinds of share are reported through different clients; another type throws before
  // anything is sent.
  if (share_type == "immutable"_b)
    co_await not_found_is_fine(StorageClientImmutables::advise_corrupt_share(
        client_, storage_index, shnum, std::move(text)));
  else if (share_type == "mutable"_b)
    co_await not_found_is_fine(StorageClientMutables::advise_corrupt_share(client_, storage_index,
                                                                           shnum, std::move(text)));
  else
    throw ValueError("Unknown share type");
}

}  // namespace orvanta::storage
