/*
 * Translates remote calls into calls on the storage server and its bucket writers and readers. The
 * schema functions build the constraints, the RI* functions register them under wire names, and
 * handlers set with on_sync turn checked arguments into typed values, call the real object and
 * pack its answer back into an rpc Value. An allocation or a bucket lookup answers with further
 * remote objects, which take the client's later writes and reads. FoolscapStorageServer shares
 * canaries_ between the allocation handler, which adds an entry per watched writer, and
 * bucket_writer_closed, which takes it out again.
 */
#include "orvanta/storage/remote_storage.h"

#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/storage/server.h"

namespace orvanta::storage {

namespace s = platform::rpc::schema;
using platform::rpc::CallArgs;
using platform::rpc::Constraint;
using RpcValue = platform::rpc::Value;

namespace remote_schema {
// Minimum and maximum are the same, which fixes the length: a 31-byte secret is refused before any
// handler sees it.
Constraint Hash() { return s::Bytes(HASH_SIZE, HASH_SIZE); }
Constraint Nodeid() { return s::Bytes(NODEID_SIZE, NODEID_SIZE); }
Constraint StorageIndex() { return s::Bytes(STORAGE_INDEX_SIZE, STORAGE_INDEX_SIZE); }
// The lower bound of 0 matters to offset() below, which casts without a check of its own.
Constraint Offset() { return s::Int(0, std::numeric_limits<int64_t>::max()); }
Constraint ReadSize() { return s::Int(0, std::numeric_limits<int64_t>::max()); }
Constraint ShareData() { return s::Bytes(0, platform::rpc::kUnbounded); }
// MAX_BUCKETS is a count, so the highest number is one less. The set and dict limits further down
// use MAX_BUCKETS itself.
Constraint ShareNum() { return s::Int(0, MAX_BUCKETS - 1); }
Constraint TestVector() {
  // The operator is accepted as plain bytes, so this schema does not decide which operators exist.
  return s::ListOf(s::TupleOf({Offset(), ReadSize(), s::Bytes(), ShareData()}));
}
Constraint DataVector() { return s::ListOf(s::TupleOf({Offset(), ShareData()})); }
Constraint TestAndWriteVectorsForShares() {
  // The third element may be none, which to_tw_vectors keeps distinct from a length of 0.
  return s::DictOf(ShareNum(), s::TupleOf({TestVector(), DataVector(), s::Optional(Offset())}));
}
Constraint ReadVector() { return s::ListOf(s::TupleOf({Offset(), ReadSize()})); }
Constraint ReadData() { return s::ListOf(ShareData()); }
}  // namespace remote_schema

namespace {
namespace rs = remote_schema;

const char kSuffix[] = ".protocols.quarn-vesk.org";

// The result is the name a client reads from its reference, for example RIBucketReader followed by
// the suffix, so a change here changes the wire contract.
std::string wire_name(const char* iface) { return std::string(iface) + kSuffix; }

// Arguments as their types; the schemas have checked sizes and ranges.
StorageIndex storage_index_arg(const CallArgs& a) {
  // Arguments are looked up by name, so the string must match the one declared for the method in
  // RIStorageServer().
  return StorageIndex(a["storage_index"].as_bytes());
}
ShareNum share_num(const RpcValue& v) { return ShareNum(v.as_int()); }
// Also converts read sizes and new lengths, whose constraints refuse negative numbers as well.
Offset offset(const RpcValue& v) { return static_cast<Offset>(v.as_int()); }

RpcValue share_number_set(const std::set<ShareNum>& numbers) {
  RpcValue::Items items;
  items.reserve(numbers.size());
  for (ShareNum n : numbers) items.emplace_back(n.value());
  return RpcValue::set(std::move(items));
}

// Builds {share number: [data, ...]}. Each inner list keeps the order it came in, because a client
// matches blocks to its read vector by position.
RpcValue read_data_dict(const std::map<ShareNum, ReadData>& reads) {
  RpcValue::Entries entries;
  entries.reserve(reads.size());
  for (const auto& [shnum, datas] : reads) {
    RpcValue::Items items;
    items.reserve(datas.size());
    for (const Bytes& d : datas) items.emplace_back(d);
    entries.emplace_back(RpcValue(shnum.value()), RpcValue::list(std::move(items)));
  }
  return RpcValue::dict(std::move(entries));
}

// Keeps the order of the request: [(0, 5), (6, 5)] gives two entries, and the answer for each
// share lists its blocks in that same order.
ReadVector to_read_vector(const RpcValue& v) {
  ReadVector out;
  out.reserve(v.size());
  for (const RpcValue& e : v.items()) out.push_back({offset(e[0]), offset(e[1])});
  return out;
}

// Unpacks each share's triple by position: 0 is the tests, 1 the writes, 2 the new length. These
// indexes must stay in step with the tuple in TestAndWriteVectorsForShares().
TestAndWriteVectorsForShares to_tw_vectors(const RpcValue& v) {
  TestAndWriteVectorsForShares out;
  for (const auto& [key, vectors] : v.entries()) {
    TestAndWriteVectors tw;
    for (const RpcValue& t : vectors[0].items())
      tw.test.push_back(
          {offset(t[0]), offset(t[1]), Bytes(t[2].as_bytes()), Bytes(t[3].as_bytes())});
    for (const RpcValue& d : vectors[1].items())
      tw.write.push_back({offset(d[0]), Bytes(d[1].as_bytes())});
    // None leaves new_length unset, meaning no length was asked for. A 0 must get through as a
    // value, since it deletes the share.
    if (!vectors[2].is_none()) tw.new_length = offset(vectors[2]);
    out[share_num(key)] = std::move(tw);
  }
  return out;
}

}  // namespace

const platform::rpc::RemoteInterface& RIBucketWriter() {
  // A function-local static, so registration runs once, on the first call, and later calls return
  // the same interface object.
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RIBucketWriter"),
      {
          {"write", {{"offset", rs::Offset()}, {"data", rs::ShareData()}}, s::Nothing()},
          {"close", {}, s::Nothing()},
          {"abort", {}, s::Nothing()},
      });
  return i;
}

const platform::rpc::RemoteInterface& RIBucketReader() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      wire_name("RIBucketReader"),
      {
          {"read", {{"offset", rs::Offset()}, {"length", rs::ReadSize()}}, rs::ShareData()},
          {"advise_corrupt_share", {{"reason", s::Bytes()}}, s::Nothing()},
      });
  return i;
}

const platform::rpc::RemoteInterface& RIStorageServer() {
  // The lambda lets the three-hash constraint be built as a local while the static is still
  // initialised just once. Asking for RIBucketWriter().name() and RIBucketReader().name() inside
  // it also registers those two interfaces before this one.
  static const platform::rpc::RemoteInterface& i = []() -> const platform::rpc::RemoteInterface& {
    // The order is write enabler, renew secret, cancel secret. All three have the same constraint,
    // so a swapped pair would pass the schema; the slot handler relies on the position alone.
    Constraint secrets = s::TupleOf({rs::Hash(), rs::Hash(), rs::Hash()});
    return platform::rpc::register_interface(
        wire_name("RIStorageServer"),
        {
            {"get_version", {}, s::DictOf(s::Bytes(), s::Any())},
            {"allocate_buckets",
             {{"storage_index", rs::StorageIndex()},
              {"renew_secret", rs::Hash()},
              {"cancel_secret", rs::Hash()},
              {"sharenums", s::SetOf(rs::ShareNum(), MAX_BUCKETS)},
              {"allocated_size", rs::Offset()},
              {"canary", s::RemoteInterfaceRef()}},
             s::TupleOf({s::SetOf(rs::ShareNum(), MAX_BUCKETS),
                         s::DictOf(rs::ShareNum(), s::RemoteInterfaceRef(RIBucketWriter().name()),
                                   MAX_BUCKETS)})},
            {"add_lease",
             {{"storage_index", rs::StorageIndex()},
              {"renew_secret", rs::Hash()},
              {"cancel_secret", rs::Hash()}},
             s::Any()},
            {"get_buckets",
             {{"storage_index", rs::StorageIndex()}},
             s::DictOf(rs::ShareNum(), s::RemoteInterfaceRef(RIBucketReader().name()),
                       MAX_BUCKETS)},
            {"slot_readv",
             {{"storage_index", rs::StorageIndex()},
              {"shares", s::ListOf(rs::ShareNum())},
              {"readv", rs::ReadVector()}},
             s::DictOf(rs::ShareNum(), rs::ReadData())},
            {"slot_testv_and_readv_and_writev",
             {{"storage_index", rs::StorageIndex()},
              {"secrets", secrets},
              {"tw_vectors", rs::TestAndWriteVectorsForShares()},
              {"r_vector", rs::ReadVector()}},
             s::TupleOf({s::Bool(), s::DictOf(rs::ShareNum(), rs::ReadData())})},
            {"advise_corrupt_share",
             {{"share_type", s::Bytes()},
              {"storage_index", rs::StorageIndex()},
              {"shnum", rs::ShareNum()},
              {"reason", s::Bytes()}},
             s::Nothing()},
        });
  }();
  return i;
}

FoolscapBucketWriter::FoolscapBucketWriter(std::shared_ptr<BucketWriter> writer,
                                           std::shared_ptr<const void> keep_alive)
    : Referenceable(RIBucketWriter()),
      writer_(std::move(writer)),
      keep_alive_(std::move(keep_alive)) {
  // The handlers capture a bare this, so they must not be run after the face is destroyed.
  on_sync("write", [this](const CallArgs& a) {
    // The completion flag stays here: the caller tracks what it has sent.
    writer_->write(a["offset"].as_int(), a["data"].as_bytes());
    // An empty Value is none on the wire, which is what s::Nothing() in the interface promises.
    return RpcValue();
  });
  on_sync("close", [this](const CallArgs&) {
    writer_->close();
    return RpcValue();
  });
  on_sync("abort", [this](const CallArgs&) {
    writer_->abort();
    return RpcValue();
  });
}

FoolscapBucketReader::FoolscapBucketReader(std::shared_ptr<BucketReader> reader,
                                           std::shared_ptr<const void> keep_alive)
    : Referenceable(RIBucketReader()),
      reader_(std::move(reader)),
      keep_alive_(std::move(keep_alive)) {
  // The length is an upper limit on the answer: at offset 8 of a 10-byte share, a request for 100
  // bytes returns 2.
  on_sync("read", [this](const CallArgs& a) {
    return RpcValue(reader_->read(a["offset"].as_int(), a["length"].as_int()));
  });
  on_sync("advise_corrupt_share", [this](const CallArgs& a) {
    reader_->advise_corrupt_share(a["reason"].as_bytes());
    return RpcValue();
  });
}

// A factory is needed because the close handler wants a weak_ptr to the face, and a shared_ptr
// must own the object before one can be made.
std::shared_ptr<FoolscapStorageServer> FoolscapStorageServer::create(
    std::shared_ptr<StorageServer> server) {
  // Uses new because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<FoolscapStorageServer> face(new FoolscapStorageServer(std::move(server)));
  std::weak_ptr<FoolscapStorageServer> weak = face;
  // The handler stays with the server, which the face itself owns. A strong capture here would
  // form a cycle and keep both alive.
  face->server_->register_bucket_writer_close_handler([weak](BucketWriter& writer) {
    if (auto self = weak.lock()) self->bucket_writer_closed(writer);
  });
  return face;
}

FoolscapStorageServer::FoolscapStorageServer(std::shared_ptr<StorageServer> server)
    : Referenceable(RIStorageServer()), server_(std::move(server)) {
  on_sync("get_version",
          [this](const CallArgs&) { return RpcValue::from_cbor(server_->get_version()); });

  on_sync("allocate_buckets", [this](const CallArgs& a) {
    std::set<ShareNum> sharenums;
    // Collecting into a std::set drops repeated share numbers.
    for (const RpcValue& n : a["sharenums"].items()) sharenums.insert(share_num(n));
    AllocateResult result = server_->allocate_buckets(
        storage_index_arg(a), LeaseRenewSecret(a["renew_secret"].as_bytes()),
        LeaseCancelSecret(a["cancel_secret"].as_bytes()), sharenums, a["allocated_size"].as_int(),
        /*owner_num=*/0, /*renew_leases=*/true);

    // The canary stands for the caller's connection: that is what is
    // watched, whatever object the caller passed (one of ours sent back
    // would have no connection of its own).
    const auto& caller = a.caller();
    RpcValue::Entries writers;
    writers.reserve(result.writers.size());
    for (const auto& [shnum, writer] : result.writers) {
      // Without a caller connection there is nothing to watch. The writer is still handed out, but
      // gets no canaries_ entry and will not abort on a disconnect.
      if (caller) {
        // Held weakly so that the connection's callback does not prolong the writer's life; if the
        // writer is already gone, the callback does nothing.
        std::weak_ptr<BucketWriter> weak_writer = writer;
        auto marker = caller->notify_on_disconnect([weak_writer] {
          if (auto w = weak_writer.lock()) w->disconnected();
        });
        // The marker identifies this one registration, so closing one writer leaves the others on
        // the same connection watched.
        canaries_[writer.get()] = {caller, marker};
      }
      // Passing server_ as keep_alive holds the server for as long as the writer's face exists,
      // even if the storage face goes first.
      writers.emplace_back(RpcValue(shnum.value()),
                           RpcValue(std::make_shared<FoolscapBucketWriter>(writer, server_)));
    }
    // Shares already held come first, new writers second. With 0 and 1 stored, a request for {1,
    // 2} answers ({0, 1}, {2: writer}).
    return RpcValue::tuple(
        {share_number_set(result.alreadygot), RpcValue::dict(std::move(writers))});
  });

  on_sync("add_lease", [this](const CallArgs& a) {
    // Leases added this way carry owner number 1, while those made by an allocation carry 0.
    server_->add_lease(storage_index_arg(a), LeaseRenewSecret(a["renew_secret"].as_bytes()),
                       LeaseCancelSecret(a["cancel_secret"].as_bytes()), /*owner_num=*/1);
    return RpcValue();
  });

  on_sync("get_buckets", [this](const CallArgs& a) {
    RpcValue::Entries readers;
    // An index with no shares gives an empty dict, not an error.
    for (const auto& [shnum, reader] : server_->get_buckets(storage_index_arg(a)))
      readers.emplace_back(RpcValue(shnum.value()),
                           RpcValue(std::make_shared<FoolscapBucketReader>(reader, server_)));
    return RpcValue::dict(std::move(readers));
  });

  on_sync("slot_readv", [this](const CallArgs& a) {
    std::vector<ShareNum> shares;
    // An empty list is passed on as it is and selects all shares of the slot, not none.
    for (const RpcValue& n : a["shares"].items()) shares.push_back(share_num(n));
    return read_data_dict(
        server_->slot_readv(storage_index_arg(a), shares, to_read_vector(a["readv"])));
  });

  on_sync("slot_testv_and_readv_and_writev", [this](const CallArgs& a) {
    const RpcValue& secrets = a["secrets"];
    SlotSecrets ws{WriteEnablerSecret(secrets[0].as_bytes()),
                   LeaseRenewSecret(secrets[1].as_bytes()),
                   LeaseCancelSecret(secrets[2].as_bytes())};
    TestAndWriteResult result = server_->slot_testv_and_readv_and_writev(
        storage_index_arg(a), ws, to_tw_vectors(a["tw_vectors"]), to_read_vector(a["r_vector"]),
        /*renew_leases=*/true);
    // The read data goes back even when the tests failed and applied is false, so the client can
    // see what it lost to.
    return RpcValue::tuple({RpcValue(result.applied), read_data_dict(result.read_data)});
  });

  on_sync("advise_corrupt_share", [this](const CallArgs& a) {
    server_->advise_corrupt_share(a["share_type"].as_bytes(), storage_index_arg(a),
                                  share_num(a["shnum"]), a["reason"].as_bytes());
    return RpcValue();
  });
}

// Runs through the handler set in create() when a writer closes or aborts. A writer with no entry,
// such as one allocated without a caller connection or directly on the server, is ignored.
void FoolscapStorageServer::bucket_writer_closed(BucketWriter& writer) {
  auto it = canaries_.find(&writer);
  if (it == canaries_.end()) return;
  // Cancel before erasing, because the entry holds both the connection and the marker that the
  // cancellation needs.
  it->second.caller->dont_notify_on_disconnect(it->second.marker);
  canaries_.erase(it);
}

}  // namespace orvanta::storage
