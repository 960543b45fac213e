// The storage server's face on the remote-object layer: the three remote
// interfaces that storage clients call, and the objects that answer them
// over the node's one StorageServer.
//
//   auto face = FoolscapStorageServer::create(storage_server);
//   std::string furl = tub->register_reference(face, std::nullopt, furl_file);
//
//   // client side
//   Value r = co_await ref->call_remote("allocate_buckets", si, renew, cancel,
//                                       Value::set({0, 1}), size, canary);
//   RemoteReferencePtr w0 = r[1].find(Value(0))->as_remote();
//   co_await w0->call_remote("write", 0, data);
//   co_await w0->call_remote("close");
//
// An upload's remote writer lives until it closes or aborts; if the client's
// connection is lost first, the writer aborts. The connection the allocation
// came in on is watched, whatever canary the client passed.
#pragma once

#include <map>
#include <memory>

#include "orvanta/base.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema.h"

namespace orvanta::storage {

class StorageServer;
class BucketWriter;
class BucketReader;

// The constraints the storage interfaces are written with.
namespace remote_schema {
using platform::rpc::Constraint;
// Exactly 32 bytes (write enabler, lease renew and cancel secrets).
Constraint Hash();
// Exactly 20 bytes.
Constraint Nodeid();
// Exactly 16 bytes.
Constraint StorageIndex();
// An integer in [0, 2^63).
Constraint Offset();
Constraint ReadSize();
// A byte string of any length.
Constraint ShareData();
// An integer in [0, 255].
Constraint ShareNum();
// [(offset, read size, operator, specimen)]
Constraint TestVector();
// [(offset, data)]
Constraint DataVector();
// {shnum: (test vector, data vector, new length or none)}
Constraint TestAndWriteVectorsForShares();
// [(offset, read size)]
Constraint ReadVector();
// [data], one per read vector entry.
Constraint ReadData();
}  // namespace remote_schema

// Wire names; storage clients declare nothing of their own and use these.
const platform::rpc::RemoteInterface& RIStorageServer();
const platform::rpc::RemoteInterface& RIBucketWriter();
const platform::rpc::RemoteInterface& RIBucketReader();

// One immutable share being uploaded. `keep_alive` is held for as long as
// the face lives (the server the writer reports to).
class FoolscapBucketWriter : public platform::rpc::Referenceable {
 public:
  explicit FoolscapBucketWriter(std::shared_ptr<BucketWriter> writer,
                                std::shared_ptr<const void> keep_alive = nullptr);
  const std::shared_ptr<BucketWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<BucketWriter> writer_;
  std::shared_ptr<const void> keep_alive_;
};

// One stored immutable share.
class FoolscapBucketReader : public platform::rpc::Referenceable {
 public:
  explicit FoolscapBucketReader(std::shared_ptr<BucketReader> reader,
                                std::shared_ptr<const void> keep_alive = nullptr);
  const std::shared_ptr<BucketReader>& reader() const { return reader_; }

 private:
  std::shared_ptr<BucketReader> reader_;
  std::shared_ptr<const void> keep_alive_;
};

class FoolscapStorageServer : public platform::rpc::Referenceable {
 public:
  // Registers a writer-close listener with `server` that forgets the
  // writer's canary registration; the listener does nothing once the face
  // is gone.
  static std::shared_ptr<FoolscapStorageServer> create(std::shared_ptr<StorageServer> server);

  const std::shared_ptr<StorageServer>& server() const { return server_; }
  // How many open writers have a disconnect registration on the connection
  // of their allocation.
  size_t canary_registration_count() const { return canaries_.size(); }

 private:
  struct CanaryRegistration {
    std::shared_ptr<platform::rpc::CallerConnection> caller;
    platform::rpc::CallerConnection::Marker marker;
  };

  explicit FoolscapStorageServer(std::shared_ptr<StorageServer> server);
  void bucket_writer_closed(BucketWriter& writer);

  std::shared_ptr<StorageServer> server_;
  // Keyed by the open writer; an entry goes when its writer closes or aborts.
  std::map<const BucketWriter*, CanaryRegistration> canaries_;
};

}  // namespace orvanta::storage
