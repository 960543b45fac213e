/*
 * Implements a mutable file's node and the versions opened from it. A node gets its keys from a
 * capability or a new key pair, finds versions by updating a server map, and hands out version
 * objects tied to one map and one version. Whole-file operations on the node go through its queue,
 * and those on a version go through that version's own queue; the functions ending in `_now` do
 * the work inside it. Writes end in a Publish over a map, reads in a Retrieve. A modify repeats
 * map, read, change and publish until no other writer gets in between.
 */
#include "orvanta/mutable/filenode.h"

#include <random>

#include "orvanta/consumer.h"
#include "orvanta/errors.h"
#include "orvanta/history.h"
#include "orvanta/mutable/checker.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/repairer.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/uri.h"
#include "orvanta/util/assertutil.h"
#include "orvanta/util/cputhreadpool.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::mutable_ {

namespace asio = boost::asio;

// The engine is held by shared pointer so that copies of the returned function draw from one
// sequence. It also lets the lambda, whose captures are const, advance the engine.
NormalGenerator default_normal_generator() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](double mean, double stddev) {
    return std::normal_distribution<double>(mean, stddev)(*engine);
  };
}

BackoffAgent::BackoffAgent(platform::clock::Clock& clock, NormalGenerator normal)
    : clock_(clock), normal_(normal ? std::move(normal) : default_normal_generator()) {}

// Counts the call before waiting. The call that reaches GIVE_UP_AT rethrows the failure at once,
// so a limit of N gives N - 1 waits. `failure` must not be null.
asio::awaitable<void> BackoffAgent::delay(std::exception_ptr failure) {
  if (++count_ >= GIVE_UP_AT) std::rethrow_exception(failure);
  delay_ *= FACTOR;
  // The drawn value is the base of the next step, so the jitter compounds.
  delay_ = normal_(delay_, delay_ * JITTER);
  co_await clock_.sleep(delay_);
}

// The function captures `this`, so the agent must outlive it and any delay still running.
Backoff BackoffAgent::as_backoff() {
  return [this](std::exception_ptr failure) { return delay(std::move(failure)); };
}

// The node has no capability yet. init_from_cap() or create_with_keys() must run before anything
// that needs its keys or storage index.
MutableFileNode::MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                                 std::shared_ptr<SecretHolder> secret_holder,
                                 const ClientEncodingParameters& default_encoding,
                                 std::shared_ptr<History> history, platform::clock::Clock& clock)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      default_encoding_(default_encoding),
      history_(std::move(history)),
      clock_(clock),
      k_(default_encoding.k),
      n_(default_encoding.n) {}

namespace {
// Tries the capability as one concrete form. On a mismatch it returns false and leaves the outputs
// untouched, so calls can be chained with ||. The write key is taken only when the form has such a
// member, which is decided at compile time; a read-only form leaves it empty.
template <class Form>
bool take_keys(const URIPtr& cap, std::optional<WriteKey>& writekey,
               std::optional<ReadKey>& readkey, std::optional<StorageIndex>& si,
               std::optional<Fingerprint>& fingerprint) {
  auto form = std::dynamic_pointer_cast<const Form>(cap);
  if (!form) return false;
  if constexpr (requires { form->writekey; }) writekey.emplace(form->writekey);
  readkey.emplace(form->readkey);
  si.emplace(form->storage_index());
  fingerprint.emplace(form->fingerprint);
  return true;
}
}  // namespace

// The node must already be owned by a shared_ptr, or shared_from_this() throws. The first form
// that matches fills the key fields and settles the format. `cap` is moved last because every
// attempt above reads it, and an unsuitable capability throws before `cap_` is changed.
std::shared_ptr<MutableFileNode> MutableFileNode::init_from_cap(URIPtr cap) {
  if (take_keys<WriteableSSKFileURI>(cap, writekey_, readkey_, storage_index_, fingerprint_) ||
      take_keys<ReadonlySSKFileURI>(cap, writekey_, readkey_, storage_index_, fingerprint_)) {
    format_ = SDMF_FORMAT;
  } else if (take_keys<WriteableMDMFFileURI>(cap, writekey_, readkey_, storage_index_,
                                             fingerprint_) ||
             take_keys<ReadonlyMDMFFileURI>(cap, writekey_, readkey_, storage_index_,
                                            fingerprint_)) {
    format_ = MDMF_FORMAT;
  } else {
    throw AssertionError("not a mutable file capability");
  }
  cap_ = std::move(cap);
  return shared_from_this();
}

// Derives the keys, takes on the matching write capability, then publishes the first version. If
// the publish fails, the exception reaches the caller with the node already holding its keys.
boost::asio::awaitable<void> MutableFileNode::create_with_keys(crypto::rsa::KeyPair keypair,
                                                               Contents contents, int format) {
  // Encoding the keys takes the loop a millisecond: done on the CPU pool.
  auto derive = [keypair] { return derive_mutable_keys(keypair); };
  // The task holds its own copy of the key pair, so the pool thread does not depend on the
  // parameter, whose halves are moved into the node afterwards.
  const MutableKeys keys = co_await util::defer_to_thread(std::move(derive));
  URIPtr cap;
  if (format == MDMF_FORMAT) {
    cap = std::make_shared<WriteableMDMFFileURI>(keys.writekey, keys.fingerprint);
  } else {
    cap = std::make_shared<WriteableSSKFileURI>(keys.writekey, keys.fingerprint);
  }
  // Has to come before the contents are made and published, because both the contents function and
  // Publish are handed this node and may ask for its keys.
  init_from_cap(std::move(cap));
  privkey_ = std::move(keypair.first);
  pubkey_ = std::move(keypair.second);
  encprivkey_ = keys.encprivkey;

  std::shared_ptr<IMutableUploadable> data;
  // The contents may be bytes, a ready uploadable or a function that makes one from the node;
  // anything else means an empty file. The function is picked by its index in the variant, so
  // reordering the alternatives of Contents would break that branch.
  if (auto* bytes = std::get_if<Bytes>(&contents)) {
    data = std::make_shared<MutableData>(std::move(*bytes));
  } else if (auto* given = std::get_if<std::shared_ptr<IMutableUploadable>>(&contents)) {
    data = std::move(*given);
  } else if (auto* make = std::get_if<3>(&contents)) {
    data = (*make)(shared_from_this());
  } else {
    data = std::make_shared<MutableData>(Bytes());
  }
  // No map is passed because a new file has no earlier version to write over.
  auto publish = std::make_shared<Publish>(shared_from_this(), storage_broker_, nullptr);
  if (history_) history_->notify_publish(publish->get_status(), data->get_size());
  co_await publish->publish(std::move(data));
}

// Derived from the write key and the server's own seed, so the secret depends on the server it is
// for. A read-only node has no write key and throws.
WriteEnablerSecret MutableFileNode::get_write_enabler(const IServer& server) const {
  if (!writekey_) throw NotWriteableError("a read-only file has no write enablers");
  return make_write_enabler(*writekey_, server.get_foolscap_write_enabler_seed());
}

// Derives the renew and cancel secrets as a pair and keeps the first. Throws if the node has no
// storage index yet.
LeaseRenewSecret MutableFileNode::get_renewal_secret(const IServer& server) const {
  return make_lease_secrets(secret_holder_->get_renewal_secret(),
                            secret_holder_->get_cancel_secret(), storage_index_.value(),
                            server.get_lease_seed())
      .first;
}

// Makes the same derivation from the same inputs as get_renewal_secret() and keeps the other half,
// so the two always belong together.
LeaseCancelSecret MutableFileNode::get_cancel_secret(const IServer& server) const {
  return make_lease_secrets(secret_holder_->get_renewal_secret(),
                            secret_holder_->get_cancel_secret(), storage_index_.value(),
                            server.get_lease_seed())
      .second;
}

// Gives nothing for a read-only node, so that its read capability is not taken for a write one.
std::optional<Bytes> MutableFileNode::get_write_uri() const {
  if (is_readonly()) return std::nullopt;
  return cap_->to_string();
}

// A read-only node returns itself. Otherwise a new node is made on the same broker, secrets,
// history and clock but with its own queue, so operations on the two nodes do not wait for each
// other there.
std::shared_ptr<MutableFileNode> MutableFileNode::get_readonly() {
  if (is_readonly()) return shared_from_this();
  auto ro = std::make_shared<MutableFileNode>(storage_broker_, secret_holder_, default_encoding_,
                                              history_, clock_);
  return ro->init_from_cap(cap_->get_readonly());
}

// Built on the capability's text, so two nodes for the same capability hash alike, while the
// read-only node of a writeable file does not share its input. The capability must be set.
size_t MutableFileNode::hash() const {
  return std::hash<std::string_view>{}(cap_->to_string().as_chars());
}

// --- versions --------------------------------------------------------------------

asio::awaitable<ServerMapPtr> MutableFileNode::update_servermap(std::string_view mode,
                                                                ServerMapPtr map) {
  // A map passed in is updated in place and the same pointer is returned; a null one starts empty.
  if (!map) map = std::make_shared<ServerMap>();
  auto u = ServermapUpdater::create(shared_from_this(), storage_broker_, nullptr, map, mode);
  if (history_) history_->notify_mapupdate(u->get_status());
  co_await u->update();
  co_return map;
}

// The common way to open a version. It makes sure there is a map of the right mode, picks the
// requested or the best recoverable version, and ties both into a version object. Any mode but
// MODE_READ makes that version writeable.
asio::awaitable<std::shared_ptr<MutableFileVersion>> MutableFileNode::get_version_of(
    ServerMapPtr servermap, std::optional<Verinfo> version, std::string_view mode) {
  // A map last updated in another mode is set aside, not upgraded: one from MODE_CHECK given for
  // MODE_WRITE leads to a new map, and the caller's map stays as it was.
  if (!servermap || servermap->get_last_update().first != mode)
    servermap = co_await update_servermap(mode);
  if (version) {
    // The map may have just been replaced, so a version the caller saw earlier is looked up again
    // and can turn out to be gone.
    if (!servermap->recoverable_versions().contains(*version))
      throw UnrecoverableFileError("no recoverable versions");
  } else {
    version = servermap->best_recoverable_version();
    if (!version) throw UnrecoverableFileError("no recoverable versions");
  }
  auto v = std::make_shared<MutableFileVersion>(shared_from_this(), std::move(servermap),
                                                std::move(*version), mode != MODE_READ);
  v->set_downloader_hints(hints_);
  co_return v;
}

asio::awaitable<ReadablePtr> MutableFileNode::get_best_readable_version() {
  co_return co_await get_version_of(nullptr, std::nullopt, MODE_READ);
}

asio::awaitable<MutableFileVersionPtr> MutableFileNode::get_readable_version(ServerMapPtr servermap,
                                                                             Verinfo version) {
  co_return co_await get_version_of(std::move(servermap), std::move(version), MODE_READ);
}

// On a read-only node this opens a version for reading, and the version's own write methods then
// refuse.
asio::awaitable<MutableFileVersionPtr> MutableFileNode::get_best_mutable_version(
    ServerMapPtr servermap) {
  co_return co_await get_version_of(std::move(servermap), std::nullopt,
                                    is_readonly() ? MODE_READ : MODE_WRITE);
}

asio::awaitable<MutableFileVersionPtr> MutableFileNode::get_mutable_version(ServerMapPtr servermap,
                                                                            Verinfo version) {
  co_return co_await get_version_of(std::move(servermap), std::move(version),
                                    is_readonly() ? MODE_READ : MODE_WRITE);
}

asio::awaitable<std::optional<uint64_t>> MutableFileNode::get_size_of_best_version() {
  auto v = co_await get_best_readable_version();
  co_return v->get_size();
}

// Unlike get_size_of_best_version(), this also remembers the size on the node.
asio::awaitable<std::optional<uint64_t>> MutableFileNode::get_current_size() {
  auto size = co_await get_size_of_best_version();
  most_recent_size_ = size;
  co_return size;
}

// Reads from the caller's map as it is, without asking the servers again, so the map must not be
// null and must still show the version as recoverable.
asio::awaitable<Bytes> MutableFileNode::download_version(ServerMapPtr servermap, Verinfo version,
                                                         bool fetch_privkey) {
  if (!servermap->recoverable_versions().contains(version))
    throw UnrecoverableFileError("no recoverable versions");
  auto v = std::make_shared<MutableFileVersion>(shared_from_this(), std::move(servermap),
                                                std::move(version), false);
  v->set_downloader_hints(hints_);
  co_return co_await v->download_to_data(fetch_privkey);
}

// --- queued on the node ----------------------------------------------------------

asio::awaitable<Bytes> MutableFileNode::download_best_version() {
  // An awaitable does not start until it is awaited, so the download begins only when the queue
  // runs it. Work that is already in the queue calls the unqueued forms instead of queueing again.
  return queue_.run(download_best_version_now());
}

// Tries a read-mode map first. Only a lack of shares leads to the second try, and that includes
// VersionReplacedError, which derives from it; other failures pass straight to the caller.
asio::awaitable<Bytes> MutableFileNode::download_best_version_now() {
  try {
    auto v = co_await get_best_readable_version();
    most_recent_size_ = v->get_size();
    co_return co_await v->download_to_data();
  } catch (const NotEnoughSharesError&) {
    // A write-mode update asks more servers; that read is the last try.
  }
  // Sits after the handler because co_await is not allowed inside one. On a read-only node this
  // try maps in MODE_READ again, but with a fresh map.
  auto v = co_await get_best_mutable_version();
  most_recent_size_ = v->get_size();
  co_return co_await v->download_to_data();
}

namespace {
void refuse_readonly_node(const MutableFileNode& node) {
  if (node.is_readonly()) throw NotWriteableError("this file is read-only");
}
}  // namespace

asio::awaitable<void> MutableFileNode::overwrite(std::shared_ptr<IMutableUploadable> new_contents) {
  refuse_readonly_node(*this);
  auto self = shared_from_this();
  // The lambda captures nothing and takes what it needs as parameters, since parameters are kept
  // in the coroutine's frame while captures stay in the closure object. `self` keeps the node
  // alive until the work is done.
  auto op = [](std::shared_ptr<MutableFileNode> self,
               std::shared_ptr<IMutableUploadable> contents) -> asio::awaitable<void> {
    auto v = co_await self->get_best_mutable_version();
    // Read before `contents` is moved away, and stored on the node only after the overwrite has
    // succeeded.
    const uint64_t size = contents->get_size();
    co_await v->overwrite(std::move(contents));
    self->most_recent_size_ = size;
  };
  co_await queue_.run(op(std::move(self), std::move(new_contents)));
}

// Publishes over the map the caller supplies, where overwrite() makes a new one. The read-only
// test comes first, so a refused upload takes no place in the queue.
asio::awaitable<void> MutableFileNode::upload(std::shared_ptr<IMutableUploadable> new_contents,
                                              ServerMapPtr servermap) {
  refuse_readonly_node(*this);
  co_await queue_.run(upload_now(std::move(new_contents), std::move(servermap)));
}

// The size is taken before the contents are moved and remembered only once the publish has
// succeeded, so a failed upload leaves the old value.
asio::awaitable<void> MutableFileNode::upload_now(std::shared_ptr<IMutableUploadable> new_contents,
                                                  ServerMapPtr servermap) {
  const uint64_t size = new_contents->get_size();
  auto publish =
      std::make_shared<Publish>(shared_from_this(), storage_broker_, std::move(servermap));
  if (history_) history_->notify_publish(publish->get_status(), size);
  co_await publish->publish(std::move(new_contents));
  most_recent_size_ = size;
}

asio::awaitable<void> MutableFileNode::modify(Modifier modifier, Backoff backoff) {
  refuse_readonly_node(*this);
  auto op = [](std::shared_ptr<MutableFileNode> self, Modifier modifier,
               Backoff backoff) -> asio::awaitable<void> {
    auto v = co_await self->get_best_mutable_version();
    co_await v->modify(std::move(modifier), std::move(backoff));
  };
  co_await queue_.run(op(shared_from_this(), std::move(modifier), std::move(backoff)));
}

asio::awaitable<ServerMapPtr> MutableFileNode::get_servermap(std::string mode) {
  return queue_.run(get_servermap_now(std::move(mode)));
}

// `mode` is taken by value because the update works with a view of it, and this frame keeps the
// string alive until the update ends.
asio::awaitable<ServerMapPtr> MutableFileNode::get_servermap_now(std::string mode) {
  auto map = co_await update_servermap(mode);
  // The map's size is used only when none is known or the known one is 0. A remembered size of 500
  // stays, even if the map shows another.
  if (!most_recent_size_ || *most_recent_size_ == 0) {
    if (auto best = map->best_recoverable_version()) most_recent_size_ = best->datalength;
  }
  co_return map;
}

// --- checks ----------------------------------------------------------------------

asio::awaitable<std::shared_ptr<ICheckResults>> MutableFileNode::check(MonitorPtr monitor,
                                                                       bool verify,
                                                                       bool add_lease) {
  // The checker lives in this coroutine's frame, so its result has to be awaited here; returning
  // the inner awaitable would leave it with a destroyed checker.
  MutableChecker checker(shared_from_this(), std::move(monitor));
  co_return co_await checker.check(verify, add_lease);
}

asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> MutableFileNode::check_and_repair(
    MonitorPtr monitor, bool verify, bool add_lease) {
  MutableCheckAndRepairer checker(shared_from_this(), std::move(monitor));
  co_return co_await checker.check_and_repair(verify, add_lease);
}

asio::awaitable<std::shared_ptr<RepairResults>> MutableFileNode::repair(
    std::shared_ptr<ICheckResults> check_results, bool force, MonitorPtr monitor) {
  // `force` decides whether the repairer may go ahead in the cases it otherwise refuses, such as
  // rival versions with the same sequence number. The repairer lives in this frame until its work
  // is awaited.
  Repairer repairer(shared_from_this(), std::move(check_results), std::move(monitor));
  co_return co_await repairer.start(force);
}

// --- MutableFileVersion ----------------------------------------------------------

MutableFileVersion::MutableFileVersion(std::shared_ptr<MutableFileNode> node,
                                       ServerMapPtr servermap, Verinfo version, bool writeable)
    : node_(std::move(node)), servermap_(std::move(servermap)), version_(std::move(version)) {
  // A version opened for reading holds no write key even if its node has one, and
  // refuse_readonly() goes by this copy.
  if (writeable) writekey_ = node_->get_writekey();
}

std::optional<StorageIndex> MutableFileVersion::get_storage_index() const {
  return static_cast<const MutableFileNode&>(*node_).get_storage_index();
}

void MutableFileVersion::refuse_readonly() const {
  if (!writekey_) throw NotWriteableError("this version is read-only");
}

asio::awaitable<ConsumerPtr> MutableFileVersion::read(ConsumerPtr consumer, uint64_t offset,
                                                      std::optional<uint64_t> size) {
  // The plain read does not ask for the private key.
  return read(std::move(consumer), offset, size, false);
}

asio::awaitable<ConsumerPtr> MutableFileVersion::read(ConsumerPtr consumer, uint64_t offset,
                                                      std::optional<uint64_t> size,
                                                      bool fetch_privkey) {
  return queue_.run(read_now(std::move(consumer), offset, size, fetch_privkey));
}

// Reads the version chosen when this object was made, not whichever is newest now.
asio::awaitable<ConsumerPtr> MutableFileVersion::read_now(ConsumerPtr consumer, uint64_t offset,
                                                          std::optional<uint64_t> size,
                                                          bool fetch_privkey) {
  co_return co_await retrieve(servermap_, version_, std::move(consumer), offset, size,
                              fetch_privkey);
}

// Every read of a version ends here. The map and version are parameters, not the members, so that
// a modify can read the version it has just found. A missing size, as passed by read_whole(),
// means up to the end.
asio::awaitable<ConsumerPtr> MutableFileVersion::retrieve(ServerMapPtr map, Verinfo version,
                                                          ConsumerPtr consumer, uint64_t offset,
                                                          std::optional<uint64_t> size,
                                                          bool fetch_privkey) {
  auto r = Retrieve::create(node_, node_->storage_broker(), std::move(map), std::move(version),
                            fetch_privkey);
  if (node_->history()) node_->history()->notify_retrieve(r->get_status());
  co_return co_await r->download(std::move(consumer), offset, size);
}

asio::awaitable<Bytes> MutableFileVersion::download_to_data(bool fetch_privkey) {
  return queue_.run(read_whole(servermap_, version_, fetch_privkey));
}

// Collects the whole version in memory. It does not queue, because modify_once() calls it while
// already running in the queue.
asio::awaitable<Bytes> MutableFileVersion::read_whole(ServerMapPtr map, Verinfo version,
                                                      bool fetch_privkey) {
  auto sink = std::make_shared<MemoryConsumer>();
  co_await retrieve(std::move(map), std::move(version), sink, 0, std::nullopt, fetch_privkey);
  co_return sink->take();
}

asio::awaitable<void> MutableFileVersion::overwrite(
    std::shared_ptr<IMutableUploadable> new_contents) {
  refuse_readonly();
  co_await queue_.run(overwrite_now(std::move(new_contents)));
}

asio::awaitable<void> MutableFileVersion::overwrite_now(
    std::shared_ptr<IMutableUploadable> new_contents) {
  // The map must have last been updated in MODE_WRITE. Versions from get_best_mutable_version() on
  // a writeable node meet this.
  if (servermap_->get_last_update().first != MODE_WRITE)
    throw AssertionError("an overwrite needs a map made in MODE_WRITE");
  co_await publish_over_map(std::move(new_contents));
}

// Shared by overwrite and modify, which each bring the map into the right state first. The size is
// read before `data` is moved.
asio::awaitable<void> MutableFileVersion::publish_over_map(
    std::shared_ptr<IMutableUploadable> data) {
  const uint64_t size = data->get_size();
  auto publish = std::make_shared<Publish>(node_, node_->storage_broker(), servermap_);
  if (node_->history()) node_->history()->notify_publish(publish->get_status(), size);
  co_await publish->publish(std::move(data));
}

asio::awaitable<void> MutableFileVersion::modify(Modifier modifier, Backoff backoff) {
  refuse_readonly();
  co_await queue_.run(modify_now(std::move(modifier), std::move(backoff)));
}

// Repeats the attempt until one succeeds. Only a collision with another writer leads to a retry;
// any other exception leaves at once.
asio::awaitable<void> MutableFileVersion::modify_now(Modifier modifier, Backoff backoff) {
  std::optional<BackoffAgent> agent;
  // The agent is made only when the caller gave no backoff. It must sit in this frame, outside the
  // loop, because the function refers to it and its count and delay carry over from one collision
  // to the next.
  if (!backoff) backoff = agent.emplace(node_->clock(), node_->normal_generator()).as_backoff();
  for (bool first = true;; first = false) {
    std::exception_ptr collided;
    try {
      co_await modify_once(modifier, first);
      co_return;
    } catch (const UncoordinatedWriteError&) {
      collided = std::current_exception();
    } catch (const VersionReplacedError&) {
      // Another writer replaced the version while it was read.
      collided = std::current_exception();
    }
    // Waits outside the handlers, where co_await is allowed. A backoff that returns leads to
    // another attempt, and one that throws ends the modify, as the default does by rethrowing the
    // collision.
    co_await backoff(collided);
  }
}

// One round of map update, read, change and publish. It works on the best version found now, not
// on `version_`, so a retry builds on what the other writer left.
asio::awaitable<void> MutableFileVersion::modify_once(const Modifier& modifier,
                                                      bool first_attempt) {
  // Later attempts ask every server that might have been written.
  auto u = ServermapUpdater::create(node_, node_->storage_broker(), nullptr, servermap_,
                                    first_attempt ? MODE_WRITE : MODE_CHECK);
  co_await u->update();
  // The update above brings the map to a mode fit for writing; this guards that condition before
  // anything is read or published.
  if (servermap_->get_last_update().first == MODE_READ)
    throw AssertionError("a modify needs a map not made in MODE_READ");
  auto best = servermap_->best_recoverable_version();
  if (!best) throw UnrecoverableFileError("no recoverable versions");
  Bytes old = co_await read_whole(servermap_, *best, true);
  // Called once per attempt with the contents just read, so a modifier has to build its result
  // from `old` and not count on an earlier call having taken effect.
  std::optional<Bytes> changed = modifier(old, servermap_, first_attempt);
  // Either no value or unchanged contents means nothing to do, and on the first attempt nothing is
  // published.
  if (!changed || *changed == old) {
    if (first_attempt) co_return;
    // An earlier attempt may have left shares of a half-written version;
    // publishing the old contents again settles the file.
    changed = std::move(old);
  }
  co_await publish_over_map(std::make_shared<MutableData>(std::move(*changed)));
}

namespace {
Bytes read_all(IMutableUploadable& data) {
  Bytes out;
  for (auto& piece : data.read(data.get_size())) out.append(piece);
  return out;
}
}  // namespace

asio::awaitable<void> MutableFileVersion::update(std::shared_ptr<IMutableUploadable> data,
                                                 uint64_t offset) {
  refuse_readonly();
  // An offset equal to the length is allowed and appends: for 1000 bytes, 1000 passes and 1001 is
  // refused.
  util::precondition(offset <= version_.datalength, "update offset past the end of the file",
                     offset, version_.datalength);
  // Empty data changes nothing, though a bad offset has already been refused above.
  if (data->get_size() == 0) co_return;
  if (version_.salt) {
    // Format 0 has one segment: the whole file is written again.
    auto splice = [offset, fresh = read_all(*data)](const Bytes& old, const ServerMapPtr&,
                                                    bool) -> std::optional<Bytes> {
      BytesView view(old);
      Bytes out(view.substr(0, offset));
      out.append(fresh);
      // The old tail stays only if the new bytes end before it. With 10 old bytes, 3 new ones at 4
      // keep the old bytes from 7 on and give 10; 5 new ones at 8 leave no tail and give 13.
      if (offset + fresh.size() < old.size()) out.append(view.substr(offset + fresh.size()));
      return out;
    };
    // The null backoff makes modify_now() use its default agent.
    co_await queue_.run(modify_now(std::move(splice), nullptr));
    co_return;
  }
  co_await queue_.run(update_in_place(std::move(data), offset));
}

// Rewrites only part of a segmented file: fetches the old segments at the edges of the change,
// joins them with the new bytes and publishes from there.
asio::awaitable<void> MutableFileVersion::update_in_place(std::shared_ptr<IMutableUploadable> data,
                                                          uint64_t offset) {
  const uint64_t segsize = version_.segsize;
  const uint64_t size = data->get_size();
  if (segsize == 0) throw AssertionError("a version without a segment size");
  const uint64_t first = offset / segsize;
  // The last segment matters only if old bytes follow the change. With 100-byte segments and 1000
  // bytes, writing 100 at 150 gives first 1 and last 249 / 100 = 2. Writing 150 at 850 reaches the
  // end exactly, so last stays equal to first, 8.
  const uint64_t last = offset + size < version_.datalength ? (offset + size - 1) / segsize : first;
  // Passing the segment range makes the update collect the hashes and boundary blocks that are
  // read from update_data() below.
  auto u = ServermapUpdater::create(node_, node_->storage_broker(), nullptr, servermap_, MODE_WRITE,
                                    false, std::pair{first, last});
  co_await u->update();

  std::map<int, std::vector<Hash>> blockhashes;
  std::map<int, std::pair<Bytes, Bytes>> first_blocks, last_blocks;
  for (const auto& [shnum, entries] : servermap_->update_data()) {
    for (const auto& [verinfo, upd] : entries) {
      // The map can hold data of several versions for one share. Blocks of different versions must
      // not be mixed in one decode, so just the entry for `version_` is taken.
      if (verinfo != version_) continue;
      blockhashes[shnum] = upd.block_hashes;
      first_blocks[shnum] = upd.first;
      last_blocks[shnum] = upd.last;
      break;
    }
  }
  // Rounds up, so a partly filled last segment counts: 1000 bytes in segments of 999 make 1998 /
  // 999 = 2.
  const uint64_t segments = (version_.datalength + segsize - 1) / segsize;
  auto decoder = Retrieve::create(node_, node_->storage_broker(), servermap_, version_);
  // A boundary segment at or past the end of the file has nothing old in it.
  Bytes old_first, old_last;
  // False for an append on a segment boundary: at offset 1000 with 100-byte segments, first is 10
  // of segments 0 to 9, and the old part stays empty.
  if (first < segments) old_first = co_await decoder->decode(std::move(first_blocks), first);
  if (last == first) {
    // One segment serves as both edges, so it is copied, not decoded again. This covers the empty
    // append case too.
    old_last = old_first;
  } else if (last < segments) {
    old_last = co_await decoder->decode(std::move(last_blocks), last);
  }
  // Joins the new bytes with the old edges. Writing 100 bytes at 150 in 100-byte segments touches
  // segments 1 and 2, so old bytes 100 to 149 and 250 to 299 must come from the decoded segments.
  auto transformed = std::make_shared<TransformingUploadable>(
      read_all(*data), offset, segsize, std::move(old_first), std::move(old_last));
  auto publish = std::make_shared<Publish>(node_, node_->storage_broker(), servermap_);
  if (node_->history())
    node_->history()->notify_publish(publish->get_status(), transformed->get_size());
  // Gets the block hashes and `version_` along with the data, so the publish extends the same
  // version that the edges were decoded from.
  co_await publish->update(std::move(transformed), offset, std::move(blockhashes), version_);
}

}  // namespace orvanta::mutable_
