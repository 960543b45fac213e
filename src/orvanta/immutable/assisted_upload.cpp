/*
 * Runs one upload through a helper and serves it the ciphertext. The uploader sends the storage
 * index; the helper answers either with a finished record or with a remote object, which is then
 * given a reader to pull the ciphertext from. Both paths end in a results record, which is checked
 * against this upload's own size and encoding before a verify capability is built from it. The
 * reader and the uploader share one encrypted uploadable and one status object. The reader's
 * offset only moves forward, because the uploadable yields its ciphertext in sequence.
 */
#include "orvanta/immutable/assisted_upload.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvanta/immutable/helper_interfaces.h"
#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/rpc/errors.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::immutable {

namespace asio = boost::asio;
namespace rpc = platform::rpc;

namespace {

constexpr const char* ASSISTED_UPLOAD_FACILITY = "quarn.upload.helper";

using storage::since;
using storage::Steady;

// The helper's value of an integer field of the extension block must be
// this upload's.
void expect_equal(const ExtensionMap& ueb, const char* key, uint64_t mine) {
  // A missing key and a value of another type both leave the pointer null, so they fail just as a
  // different number does.
  auto it = ueb.find(key);
  const uint64_t* theirs = it == ueb.end() ? nullptr : std::get_if<uint64_t>(&it->second);
  if (!theirs || *theirs != mine) {
    throw AssertionError(fmt::format("the helper's {} does not match this upload's {}", key, mine));
  }
}

// A server the helper named that this client's broker does not know.
class ReportedServer final : public IServer {
 public:
  explicit ReportedServer(ServerId serverid) : serverid_(std::move(serverid)) {}
  std::string get_nickname() const override { return "?"; }
  // The first eight characters of the base32 id, which is all there is to name the server by.
  std::string get_name() const override { return get_longname().substr(0, 8); }
  std::string get_longname() const override { return to_text(util::b2a(serverid_.view())); }
  void start_connecting(std::function<void()>) override {}
  // A stub only names a server in the results; it takes no uploads, has no storage server and
  // never connects.
  bool upload_permitted() const override { return false; }
  StorageServerPtr get_storage_server() const override { return nullptr; }
  ServerId get_serverid() const override { return serverid_; }
  // The seeds and the tub id all answer the raw server id, the only thing known about this server.
  Bytes get_permutation_seed() const override { return serverid_.bytes(); }
  Bytes get_lease_seed() const override { return serverid_.bytes(); }
  Bytes get_foolscap_write_enabler_seed() const override { return serverid_.bytes(); }
  Bytes get_tubid() const override { return serverid_.bytes(); }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }
  JsonValue get_announcement() const override { return JsonValue::object(); }
  ConnectionStatusPtr get_connection_status() const override { return nullptr; }
  bool is_connected() const override { return false; }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}

 private:
  ServerId serverid_;
};

// Server ids back to server records: the broker's where it knows the id.
class ServerLookup {
 public:
  explicit ServerLookup(const IStorageBroker* broker) {
    // With no broker the map starts empty and each id gets a stub.
    if (!broker) return;
    for (const auto& s : broker->get_known_servers()) known_.emplace(s->get_serverid(), s);
  }
  ServerPtr operator()(const Bytes& bytes) {
    const ServerId id(bytes);
    // An unknown id is inserted with a null record, which is filled in at once. The stub stays in
    // the map, so an id that appears in both the share map and the server map gives the same
    // object both times.
    auto [it, fresh] = known_.try_emplace(id);
    if (fresh) it->second = std::make_shared<ReportedServer>(id);
    return it->second;
  }

 private:
  std::map<ServerId, ServerPtr> known_;
};

}  // namespace

// --- the ciphertext, served ----------------------------------------------------------

RemoteEncryptedUploadable::RemoteEncryptedUploadable(std::shared_ptr<IEncryptedUploadable> eu,
                                                     std::shared_ptr<UploadStatus> upload_status)
    : Referenceable(RIEncryptedUploadable()),
      eu_(std::move(eu)),
      status_(std::move(upload_status)) {
  // The remote names forward to the public methods, so a call from the helper and a direct call
  // pass the same checks.
  on("get_size", [this](rpc::CallArgs) -> asio::awaitable<rpc::Value> {
    co_return rpc::Value(co_await get_size());
  });
  on("get_all_encoding_parameters", [this](rpc::CallArgs) -> asio::awaitable<rpc::Value> {
    const EncodingParameters p = co_await get_all_encoding_parameters();
    // The helper reads this tuple by position: k, happy, n, segment size. Changing the order would
    // break the protocol.
    co_return rpc::Value::tuple({p.k, p.happy, p.n, p.segment_size});
  });
  on("read_encrypted", [this](rpc::CallArgs a) -> asio::awaitable<rpc::Value> {
    std::vector<Bytes> pieces = co_await read_encrypted(a["offset"].as_int(), a["length"].as_int());
    rpc::Value::Items items;
    items.reserve(pieces.size());
    // The pieces go out as separate list items and are moved, which avoids joining up to MAX_READ
    // bytes into one buffer.
    for (auto& p : pieces) items.emplace_back(std::move(p));
    co_return rpc::Value::list(std::move(items));
  });
  on_sync("close", [this](const rpc::CallArgs&) {
    close();
    return rpc::Value();
  });
}

asio::awaitable<uint64_t> RemoteEncryptedUploadable::get_size() {
  co_return co_await eu_->get_size();
}

asio::awaitable<EncodingParameters> RemoteEncryptedUploadable::get_all_encoding_parameters() {
  co_return co_await eu_->get_all_encoding_parameters();
}

asio::awaitable<std::vector<Bytes>> RemoteEncryptedUploadable::read_encrypted(int64_t offset,
                                                                              int64_t length) {
  // Checked while still signed: after the cast below, -1 would become a huge offset and look like
  // a skip ahead.
  if (offset < 0 || length < 0) {
    throw AssertionError(fmt::format("read of {} bytes at {}", length, offset));
  }
  const auto at = static_cast<uint64_t>(offset);
  if (at < offset_) {
    throw AssertionError(
        fmt::format("read at {} behind the next unread byte {}: reads go forward", at, offset_));
  }
  // Suppose 1000 bytes of a 200000-byte file are read and the helper asks for 2000 at 150000. The
  // skip drops 149000 bytes, the read returns 2000, and offset_ ends at 152000.
  const uint64_t size = co_await eu_->get_size();
  if (at > offset_) {
    // Only as far as the end: nothing lies beyond it to keep in step with.
    const uint64_t target = std::min(at, size);
    log::msg(log::Format{"remote_read_encrypted skipping ahead from %(from)d to %(to)d, "
                         "skip=%(skip)d"},
             {{"facility", ASSISTED_UPLOAD_FACILITY},
              {"level", log::UNUSUAL},
              {"from", offset_},
              {"to", at},
              {"skip", at - offset_}});
    // The flag tells this call from the real read below: here the bytes only advance the
    // uploadable and the result is dropped. Nothing is left to skip when offset_ has already
    // reached the end.
    if (target > offset_) co_await eu_->read_encrypted(target - offset_, true);
    // Set to the offset asked for even when that lies past the end, so later reads below it are
    // refused.
    offset_ = at;
  }
  // offset_ may lie beyond size after a skip, and the unsigned subtraction would then wrap around.
  const uint64_t left = offset_ < size ? size - offset_ : 0;
  // At 199000 of 200000, a request for 5000 gives min(5000, 1000, MAX_READ) = 1000. A request at
  // or past the end gives 0 and an empty list, without touching the uploadable.
  const uint64_t wanted = std::min({static_cast<uint64_t>(length), left, MAX_READ});
  std::vector<Bytes> pieces;
  if (wanted > 0) pieces = co_await eu_->read_encrypted(wanted, false);
  uint64_t got = 0;
  for (const auto& p : pieces) got += p.size();
  // Advances by what actually came back, not by what was wanted, so a short answer leaves offset_
  // at the true next byte.
  offset_ += got;
  sent_ += got;
  co_return pieces;
}

void RemoteEncryptedUploadable::close() { eu_->close(); }

// --- the upload ----------------------------------------------------------------------

AssistedUploader::AssistedUploader(rpc::RemoteReferencePtr helper,
                                   std::shared_ptr<IStorageBroker> broker)
    : helper_(std::move(helper)),
      broker_(std::move(broker)),
      status_(std::make_shared<UploadStatus>()) {}

// Wraps run() so that the status turns inactive on success and on failure alike; the exception
// itself goes on to the caller.
asio::awaitable<std::shared_ptr<UploadResults>> AssistedUploader::start(
    std::shared_ptr<IEncryptedUploadable> eu, StorageIndex storage_index) {
  status_->set_helper(true);
  status_->set_active(true);
  status_->set_storage_index(storage_index);
  std::shared_ptr<UploadResults> results;
  try {
    results = co_await run(std::move(eu), std::move(storage_index));
  } catch (...) {
    status_->set_active(false);
    throw;
  }
  status_->set_active(false);
  co_return results;
}

asio::awaitable<std::shared_ptr<UploadResults>> AssistedUploader::run(
    std::shared_ptr<IEncryptedUploadable> eu, StorageIndex storage_index) {
  const auto start = Steady::now();
  eu->set_upload_status(status_);
  const uint64_t size = co_await eu->get_size();
  status_->set_size(size);
  const EncodingParameters params = co_await eu->get_all_encoding_parameters();
  // Five characters of the base32 storage index, used only to label the log line.
  const std::string upload_id = to_text(util::si_b2a(storage_index.view())).substr(0, 5);
  log::msg(log::Format{"starting upload of %(si)s through the helper"},
           {{"facility", ASSISTED_UPLOAD_FACILITY}, {"si", upload_id}, {"size", size}});

  std::map<std::string, double> timings;
  // This span covers reading the size and the encoding parameters; the storage index itself came
  // from the caller.
  timings["storage_index"] = since(start);
  status_->set_status("Contacting Helper");
  const auto contacting = Steady::now();
  const rpc::Value answer = co_await helper_->call_remote("upload_chk", storage_index.bytes());
  timings["contacting_helper"] = since(contacting);
  // The answer must be a pair: a results record, and a remote object to upload to. The second
  // decides which path is taken.
  if (!answer.is_list() || answer.size() != 2) {
    throw rpc::Violation("the helper's answer to upload_chk is " + rpc::describe(answer));
  }

  rpc::Value record;
  if (answer[1].is_remote()) {
    status_->set_status("Uploading Ciphertext");
    auto reader = std::make_shared<RemoteEncryptedUploadable>(eu, status_);
    co_await reader->get_size();
    // This call stays pending while the helper calls back into the reader, and its reply is the
    // results record. The local pointer keeps the reader alive in the meantime.
    record = co_await answer[1].as_remote()->call_remote("upload", reader);
  } else {
    // Already in the grid: nothing to send.
    status_->set_progress(1, 1.0);
    record = answer[0];
  }
  // A record for a file already in the grid goes through the same checks as one from a fresh
  // upload.
  const HelperUploadResults fields = HelperUploadResults::from_value(record);

  status_->set_status("Building Readcap");
  if (!fields.uri_extension_data || !fields.uri_extension_hash) {
    throw AssertionError("the helper's results hold no URI extension block");
  }
  const ExtensionMap& ueb = *fields.uri_extension_data;
  // For example, a record with needed_shares 2 fails here when this upload uses k = 3.
  expect_equal(ueb, "needed_shares", static_cast<uint64_t>(params.k));
  expect_equal(ueb, "total_shares", static_cast<uint64_t>(params.n));
  expect_equal(ueb, "segment_size", params.segment_size);
  expect_equal(ueb, "size", size);
  // The capability names the block by this hash: one that does not match
  // the block would give a capability no download can use.
  if (util::uri_extension_hash(pack_extension(ueb)) != *fields.uri_extension_hash) {
    throw AssertionError("the helper's uri_extension_hash is not the hash of its extension data");
  }
  // Only the hash is taken from the helper; the other fields are this client's own values.
  const CHKFileVerifierURI verifycap(storage_index, *fields.uri_extension_hash,
                                     static_cast<uint64_t>(params.k),
                                     static_cast<uint64_t>(params.n), size);

  for (const auto& [name, seconds] : fields.timings) {
    // The helper's total is renamed so that it survives beside this upload's own total, which is
    // stored after the loop.
    timings[name == "total" ? "helper_total" : name] = seconds;
  }
  timings["total"] = since(start);

  auto results = std::make_shared<UploadResults>();
  results->file_size = size;
  results->ciphertext_fetched = fields.ciphertext_fetched.value_or(0);
  results->preexisting_shares = fields.preexisting_shares.value_or(0);
  results->pushed_shares = fields.pushed_shares.value_or(0);
  // One lookup serves both maps below, so they share their server records.
  ServerLookup lookup(broker_.get());
  for (const auto& [shnum, ids] : fields.sharemap) {
    // Taking the reference creates the entry, so a share number with no ids still appears, with an
    // empty list.
    auto& servers = results->sharemap[shnum];
    for (const auto& id : ids) servers.push_back(lookup(id));
  }
  for (const auto& [id, shares] : fields.servermap) {
    results->servermap.emplace_back(lookup(id), shares);
  }
  results->timings = std::move(timings);
  results->uri_extension_data = ueb;
  results->uri_extension_hash = fields.uri_extension_hash;
  results->verifycapstr = verifycap.to_string();
  status_->set_status("Finished");
  // Reached only on success, once the results are filled in. A run that throws leaves the status
  // text at the stage it had reached and sets no results.
  status_->set_results(results);
  co_return results;
}

}  // namespace orvanta::immutable
