/*
 * Keeps a record for each known storage server and gives uploads and downloads an ordered list of
 * the connected ones. Announcements from an introducer and entries of a static list both go
 * through make_server, which picks an HTTP or a remote-object record, and add_record, which
 * retires an older record of the same id and starts the new one connecting. From then on a record
 * looks after its own connection and tells its status listeners of changes, and the broker asks it
 * for its state when a list is wanted. Timers and connection callbacks hold weak pointers, so a
 * late one does nothing once its record or broker is gone. The broker's own methods that take
 * announcements or give lists belong to the loop thread.
 */
#include "orvanta/storage_broker.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "orvanta/connection_status.h"
#include "orvanta/crypto/ed25519.h"
#include "orvanta/introducer/common.h"
#include "orvanta/introducer/interfaces.h"
#include "orvanta/node_config.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/tor_provider.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/tub.h"

namespace orvanta {

namespace asio = boost::asio;
using platform::rpc::RemoteReferencePtr;
namespace cbor = platform::cbor;

// What a broker shares with its records. They hold it by shared pointer, so it can outlive the
// broker; the clock is a plain reference and has to outlive every holder.
struct BrokerContext {
  platform::clock::Clock& clock;
  TubMaker tub_maker;
  Config node_config;
  StorageClientConfig client_config;
  std::vector<StoragePluginPtr> installed_plugins;
  storage::StorageClientFactory http_clients;
  bool force_foolscap = false;
  // Whole server ids as text, with their "v0-" prefix: get_servers_for_psi looks up the full id,
  // so a shortened name would not match.
  std::unordered_set<std::string> preferred;
};

namespace {

constexpr const char* kBrokerFacility = "quarn.storage_broker";

// Facility and level are written over the caller's fields of those names.
log::MessageId log_broker(std::string_view format, log::Json fields = log::Json::object(),
                          int level = log::OPERATIONAL, std::exception_ptr failure = nullptr) {
  fields["facility"] = kBrokerFacility;
  fields["level"] = level;
  return log::msg(log::Format{format}, std::move(fields), failure);
}

// Splits at commas, trims white space and drops empty parts, so " a, ,b" gives "a" and "b". Order
// and duplicates are kept.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A start equal to the size is still a turn, for the part after a last comma. With "a," the
  // second turn has start 2, finds an empty part and moves start to 3, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(start, comma - start);
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

Bytes sha256(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH, 0);
  SHA256(data.udata(), data.size(), out.udata());
  return out;
}

// Null when the key is absent or its value is not text, so callers treat both alike. The result
// points into ann and is good only while ann lives unchanged.
const std::string* text_field(const JsonValue& ann, const char* key) {
  auto it = ann.find(key);
  return it != ann.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The tub id of a reference URL: the run of letters, digits and
// underscores between "pb://" and "@", lower-cased and decoded from base32.
// The error never repeats the URL: it carries the server's secret.
Bytes tubid_from_furl(const std::string& furl) {
  constexpr std::string_view scheme = "pb://";
  size_t at = furl.find('@');
  bool ok =
      std::string_view(furl).starts_with(scheme) && at != std::string::npos && at > scheme.size();
  std::string run;
  for (size_t i = scheme.size(); ok && i < at; ++i) {
    unsigned char c = static_cast<unsigned char>(furl[i]);
    if (!(std::isalnum(c) || c == '_')) ok = false;
    run.push_back(static_cast<char>(std::tolower(c)));
  }
  if (ok && util::could_be_base32_encoded(run)) return util::a2b(run);
  throw ValueError("the announcement's storage reference URL is malformed");
}

// The length is that of "v0-" and 52 more characters. Letters and digits are a wider set than
// base32, so the ServerRecord constructor also asks could_be_base32_encoded before it decodes the
// id.
bool is_v0_pubkey_id(BytesView id) {
  if (id.size() != 55 || !id.starts_with(BytesView("v0-"))) return false;
  for (char c : id.substr(3).as_chars())
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The version map of a remote-object server without get_version.
cbor::Value default_version_map() {
  cbor::Map v1;
  v1.emplace_back(cbor::Value("maximum-immutable-share-size"_b), cbor::Value(uint64_t{4294967295}));
  v1.emplace_back(cbor::Value("maximum-mutable-share-size"_b), cbor::Value(uint64_t{2000000000}));
  v1.emplace_back(cbor::Value("tolerates-immutable-read-overrun"_b), cbor::Value(false));
  v1.emplace_back(cbor::Value("delete-mutable-shares-with-zero-length-writev"_b),
                  cbor::Value(false));
  v1.emplace_back(cbor::Value("available-space"_b), cbor::Value());
  cbor::Map top;
  top.emplace_back(cbor::Value(to_bytes(storage::STORAGE_PROTOCOL_V1)),
                   cbor::Value::map(std::move(v1)));
  top.emplace_back(cbor::Value("application-version"_b),
                   cbor::Value("unknown: no get_version()"_b));
  return cbor::Value::map(std::move(top));
}

// One bad certificate does not cost a server its record: a value that is not a list gives no
// certificates, and an entry that from_json refuses with Error is logged and left out while the
// others are kept.
std::vector<SignedCertificate> announced_certificates(const JsonValue& ann, const Bytes& serverid) {
  std::vector<SignedCertificate> certs;
  auto it = ann.find("grid-manager-certificates");
  if (it == ann.end()) return certs;
  if (!it->is_array()) {
    log_broker("ignoring the grid-manager certificates of %(server)s: not a list",
               {{"server", serverid}}, log::UNUSUAL);
    return certs;
  }
  for (const JsonValue& c : *it) {
    try {
      certs.push_back(SignedCertificate::from_json(c));
    } catch (const Error& e) {
      log_broker("ignoring a malformed grid-manager certificate of %(server)s: %(why)s",
                 {{"server", serverid}, {"why", e.what()}}, log::UNUSUAL);
    }
  }
  return certs;
}

}  // namespace

// --- configuration ----------------------------------------------------------

StorageClientConfig StorageClientConfig::from_node_config(const Config& config) {
  StorageClientConfig c;
  c.preferred_peers = split_names(config.get_config("client", "peers.preferred", ""));
  // Each plug-in has a section of its own: the name x reads its settings from
  // storageclient.plugins.x.
  for (const std::string& name : split_names(config.get_config("client", "storage.plugins", ""))) {
    std::map<std::string, std::string> settings;
    for (const auto& [k, v] : config.enumerate_section("storageclient.plugins." + name))
      settings[k] = v;
    c.storage_plugins.emplace_back(name, std::move(settings));
  }
  // An entry that is refused stops the whole configuration. Dropping it instead would quietly
  // change whose certificates count.
  for (const auto& [name, value] : config.enumerate_section("grid_managers")) {
    try {
      c.grid_manager_keys.push_back(crypto::ed25519::verifying_key_from_string(Bytes(value)));
    } catch (const Error& e) {
      // The value is left out: a private key pasted by mistake must not
      // reach the logs.
      throw ValueError(
          fmt::format("[grid_managers] entry {} is not a public key: {}", repr(name), e.what()));
    }
  }
  return c;
}

// Matches the configured names with the installed plug-ins and throws MissingPlugin at the first
// name that has none. Null entries in the installed list are passed over, and of two plug-ins with
// one name the earlier is taken.
std::map<std::string, StoragePluginPtr> get_configured_storage_plugins(
    const StorageClientConfig& config, const std::vector<StoragePluginPtr>& installed) {
  std::map<std::string, StoragePluginPtr> out;
  for (const auto& [name, settings] : config.storage_plugins) {
    auto found = std::find_if(installed.begin(), installed.end(),
                              [&](const StoragePluginPtr& p) { return p && p->name() == name; });
    if (found == installed.end()) throw MissingPlugin(name);
    out[name] = *found;
  }
  return out;
}

// --- records ----------------------------------------------------------------

std::string StubServer::get_longname() const { return to_text(util::b2a(serverid_)); }
std::string StubServer::get_name() const { return get_longname().substr(0, 8); }

// Derives names, permutation seed, tub id and upload check from the id and the announcement. A
// malformed seed or reference URL throws ValueError, so no record comes into being and the
// caller's older one is left alone.
ServerRecord::ServerRecord(std::shared_ptr<BrokerContext> context, ServerId serverid,
                           const JsonValue& ann)
    : context_(std::move(context)), serverid_(std::move(serverid)), ann_(ann) {
  std::string id = to_text(serverid_.bytes());
  // The prefix would use up three of the eight characters without telling servers apart:
  // "v0-abcdefghijk" is shown as "abcdefgh".
  name_ = id.starts_with("v0-") ? id.substr(3, 8) : id.substr(0, 8);
  longname_ = id;
  if (const std::string* nick = text_field(ann_, "nickname")) nickname_ = *nick;

  // The seed decides the server's place in get_servers_for_psi, so clients agree on the order only
  // if they derive the same one. An announced seed comes first, then the key held in the id, then
  // a hash of the id. A seed that is present but malformed is an error, not a reason to try the
  // next source.
  if (ann_.contains("permutation-seed-base32")) {
    const std::string* seed = text_field(ann_, "permutation-seed-base32");
    if (!seed || !util::could_be_base32_encoded(*seed))
      throw ValueError("the announcement's permutation-seed-base32 is not base32");
    permutation_seed_ = util::a2b(*seed);
  } else if (is_v0_pubkey_id(serverid_.view()) && util::could_be_base32_encoded(id.substr(3))) {
    permutation_seed_ = util::a2b(id.substr(3));
  } else {
    log_broker(
        "unable to parse serverid '%(server_id)s as pubkey, hashing it to get permutation-seed, "
        "may not converge with other clients",
        {{"server_id", id}}, log::UNUSUAL);
    permutation_seed_ = sha256(serverid_.view());
  }
  // Without this URL the tub id stays empty here; NativeStorageServer::create may then take it
  // from a plug-in's URL.
  if (const std::string* furl = text_field(ann_, "anonymous-storage-FURL"))
    tubid_ = tubid_from_furl(*furl);

  // The verifier gets a function for the time and not a time, so it can look at the clock again on
  // a later call of upload_permitted. The capture keeps the context, and with it the clock
  // reference, within reach.
  upload_permitted_ = create_grid_manager_verifier(
      context_->client_config.grid_manager_keys, announced_certificates(ann_, serverid_.bytes()),
      Bytes("pub-").append(serverid_.view()), [ctx = context_] { return ctx->clock.now(); });
}

ServerRecord::~ServerRecord() = default;

// Without a version the derived one goes back to its default. It is derived first, because the
// last line moves the message away.
void ServerRecord::set_version(std::optional<VersionMessage> version) {
  server_version_ = version ? ServerVersion::from(*version) : ServerVersion{};
  version_ = std::move(version);
}

bool ServerRecord::upload_permitted() const { return upload_permitted_(); }

void ServerRecord::on_status_changed(std::function<void(IServer&)> listener) {
  status_listeners_.push_back(std::move(listener));
}

void ServerRecord::notify_status_changed() {
  // A listener may register another one while it runs, which could invalidate the iterators of the
  // original list. One that throws is reported and the others are still called.
  auto listeners = status_listeners_;
  for (const auto& l : listeners) {
    try {
      l(*this);
    } catch (...) {
      util::report_failure("While notifying a server status listener", std::current_exception());
    }
  }
}

NativeStorageServer::NativeStorageServer(std::shared_ptr<BrokerContext> context, ServerId serverid,
                                         const JsonValue& ann, ConnectionOverrides overrides)
    : ServerRecord(std::move(context), std::move(serverid), ann),
      overrides_(std::move(overrides)) {}

NativeStorageServer::~NativeStorageServer() = default;

// Needs a shared pointer that already owns the record, so it cannot be used in a constructor. That
// is why records are made through create and set up their callbacks later.
std::shared_ptr<NativeStorageServer> NativeStorageServer::self() {
  return std::static_pointer_cast<NativeStorageServer>(shared_from_this());
}

// Chooses how to talk to the server: the first announced option with a configured plug-in, else
// the anonymous URL, else a placeholder labelled as unsupported. The plug-ins are looked up first,
// so a missing one throws before a record is made.
std::shared_ptr<NativeStorageServer> NativeStorageServer::create(
    std::shared_ptr<BrokerContext> context, ServerId serverid, const JsonValue& ann,
    ConnectionOverrides overrides) {
  auto plugins = get_configured_storage_plugins(context->client_config, context->installed_plugins);
  std::shared_ptr<NativeStorageServer> s(
      new NativeStorageServer(context, std::move(serverid), ann, std::move(overrides)));
  std::weak_ptr<NativeStorageServer> weak = s;
  // Storage clients get this function and not a reference, so they can follow the record from one
  // connection to the next. It holds the record weakly, since the record owns the client that
  // holds the function.
  auto get_rref = [weak]() -> RemoteReferencePtr {
    auto me = weak.lock();
    return me ? me->rref_ : nullptr;
  };

  // A configured plug-in that the server offers comes first.
  std::vector<std::string> offered;
  auto options = ann.find("storage-options");
  if (options != ann.end() && options->is_array()) {
    for (const JsonValue& entry : *options) {
      const std::string* name = entry.is_object() ? text_field(entry, "name") : nullptr;
      if (!name) continue;
      offered.push_back(*name);
      auto plugin = plugins.find(*name);
      if (plugin == plugins.end()) continue;
      const std::string* furl = text_field(entry, "storage-server-FURL");
      // A matching option without its URL refuses the whole announcement; neither a later option
      // nor the anonymous URL is tried in its place.
      if (!furl) throw ValueError("the announcement's storage option has no storage-server-FURL");
      // A tub id that the constructor took from the anonymous URL is kept, even though the
      // connection will use the plug-in's URL.
      if (s->tubid_.empty()) s->tubid_ = tubid_from_furl(*furl);
      s->furl_ = *furl;
      s->storage_ = plugin->second->get_storage_client(context->node_config, entry, get_rref);
      return s;
    }
  }
  if (const std::string* furl = text_field(ann, "anonymous-storage-FURL")) {
    s->furl_ = *furl;
    s->storage_ = std::make_shared<storage::RemoteObjectStorageServer>(get_rref);
    return s;
  }

  // Nothing this client can speak.
  std::sort(offered.begin(), offered.end());
  // Sorting makes the label independent of the announced order: offers "b" and "a" read as missing
  // plugin "a, b". With no named offer the quotes stay empty.
  std::string names;
  for (size_t i = 0; i < offered.size(); ++i) names += (i ? ", " : "") + offered[i];
  // These labels replace what the constructor derived. furl_ is still unset, so start_connecting
  // returns early and the record is known to the broker without being connected.
  s->name_ = "<unsupported>";
  s->longname_ = to_text(s->serverid_.bytes()) + ": missing plugin \"" + names + "\"";
  s->nickname_.clear();
  s->permutation_seed_ = sha256(BytesView());
  s->tubid_ = s->permutation_seed_;
  return s;
}

// The trigger is stored even when nothing else happens. A record without a URL has nowhere to
// connect, and an existing reconnector means a tub is already at work, so a second call opens no
// other.
void NativeStorageServer::start_connecting(std::function<void()> trigger) {
  trigger_ = std::move(trigger);
  if (!furl_ || reconnector_) return;
  tub_ = context_->tub_maker(overrides_);
  add_service(tub_);
  std::weak_ptr<NativeStorageServer> weak = self();
  // Asking for the version has to wait for the server, so the callback only spawns a coroutine for
  // it.
  reconnector_ = tub_->connect_to(*furl_, [weak](RemoteReferencePtr rref) {
    if (auto me = weak.lock())
      asio::co_spawn(me->context_->clock.get_executor(), got_connection(me, std::move(rref)),
                     util::log_unhandled);
  });
}

// Asks for the server's version and only then publishes the reference and reports the connection.
// The shared pointer parameter keeps the record alive while the call is under way.
asio::awaitable<void> NativeStorageServer::got_connection(std::shared_ptr<NativeStorageServer> self,
                                                          RemoteReferencePtr rref) {
  log::Json fields = {{"name", self->name_}};
  try {
    log_broker("got connection to %(name)s, getting versions", fields);
    // The broker's trigger makes the other records try again at once, as a server that can be
    // reached suggests that the network is back. It runs in a later turn, outside this coroutine.
    if (self->trigger_) util::eventually(self->context_->clock.get_executor(), self->trigger_);
    std::optional<cbor::Value> version;
    // These two errors mean that the server answered but would not or could not do the call, so
    // the default map stands in. Other failures go to the outer catch and leave the record
    // unconnected by this attempt.
    try {
      platform::rpc::Value v = co_await rref->call_remote("get_version");
      version = v.to_cbor();
    } catch (const platform::rpc::Violation&) {
    } catch (const platform::rpc::RemoteException&) {
    }
    if (!version) version = default_version_map();
    // Version and reference are in place before the listeners run, so a listener that sees the
    // server connected can use both.
    self->last_connect_time_ = self->context_->clock.now();
    self->set_version(std::move(version));
    self->rref_ = rref;
    self->connected_ = true;
    std::weak_ptr<NativeStorageServer> weak = self;
    // The plain pointer serves as an identity for lost_connection to compare and is not followed.
    // Capturing the shared one would let the reference hold itself through its own callback.
    const platform::rpc::RemoteReference* raw = rref.get();
    rref->notify_on_disconnect([weak, raw] {
      if (auto me = weak.lock()) me->lost_connection(raw);
    });
    self->notify_status_changed();
  } catch (...) {
    log_broker("storageclient._got_connection", fields, log::UNUSUAL, std::current_exception());
  }
}

void NativeStorageServer::lost_connection(const platform::rpc::RemoteReference* rref) {
  // A late notice about an earlier reference must not mark the connection that replaced it as
  // lost.
  if (rref_.get() != rref) return;
  log_broker("lost connection to %(name)s", {{"name", name_}});
  last_loss_time_ = context_->clock.now();
  // The stale reference stays: calls through the storage client fail with
  // DeadReferenceError until the next connection replaces it.
  connected_ = false;
  notify_status_changed();
}

void NativeStorageServer::stop_connecting() {
  if (reconnector_) reconnector_->stop_connecting();
}

void NativeStorageServer::try_to_connect() {
  if (reconnector_) reconnector_->reset();
}

// Null until the first connection. After a loss the client is still returned, because the
// reference is kept, so a result here does not mean that the server is connected.
StorageServerPtr NativeStorageServer::get_storage_server() const {
  return rref_ ? storage_ : nullptr;
}

ConnectionStatusPtr NativeStorageServer::get_connection_status() const {
  // There is no reconnector before start_connecting, nor for a server this client cannot speak to.
  if (!reconnector_) return ConnectionStatus::unstarted();
  std::optional<double> last_received;
  if (rref_) last_received = rref_->get_data_last_received_at();
  return from_foolscap_reconnector(reconnector_->get_reconnection_info(), last_received,
                                   context_->clock.now());
}

asio::awaitable<void> NativeStorageServer::stop_service() {
  // Reconnecting is switched off before the child services stop, so that the closing tub does not
  // set off a new attempt.
  stop_connecting();
  co_await MultiService::stop_service();
}

// --- HTTP records -----------------------------------------------------------

HTTPNativeStorageServer::HTTPNativeStorageServer(std::shared_ptr<BrokerContext> context,
                                                 ServerId serverid, const JsonValue& ann,
                                                 std::vector<std::string> nurls)
    : ServerRecord(std::move(context), std::move(serverid), ann),
      nurls_(std::move(nurls)),
      status_(ConnectionStatus::unstarted()) {}

HTTPNativeStorageServer::~HTTPNativeStorageServer() = default;

std::shared_ptr<HTTPNativeStorageServer> HTTPNativeStorageServer::self() {
  return std::static_pointer_cast<HTTPNativeStorageServer>(shared_from_this());
}

std::shared_ptr<HTTPNativeStorageServer> HTTPNativeStorageServer::create(
    std::shared_ptr<BrokerContext> context, ServerId serverid, const JsonValue& ann) {
  // Required although the record connects over HTTP: the base constructor takes the tub id from
  // this URL.
  if (!text_field(ann, "anonymous-storage-FURL"))
    throw ValueError("an announcement with storage addresses needs anonymous-storage-FURL");
  std::vector<std::string> nurls;
  for (const JsonValue& n : ann.at("anonymous-storage-NURLs")) {
    if (!n.is_string()) throw ValueError("the announcement's storage addresses must be text");
    nurls.push_back(n.get<std::string>());
  }
  return std::shared_ptr<HTTPNativeStorageServer>(
      new HTTPNativeStorageServer(std::move(context), std::move(serverid), ann, std::move(nurls)));
}

// Ignores the trigger, so an HTTP server that answers does not make the other servers retry. A
// second call while polling changes nothing.
void HTTPNativeStorageServer::start_connecting(std::function<void()>) {
  if (polling_) return;
  polling_ = true;
  poll();
}

// Books the next poll before it starts an attempt, so the rhythm does not depend on how long the
// attempt takes. A poll that finds one still running leaves it alone and waits for its next turn.
void HTTPNativeStorageServer::poll() {
  if (!polling_) return;
  std::weak_ptr<HTTPNativeStorageServer> weak = self();
  next_poll_ = context_->clock.call_later(POLL_INTERVAL, [weak] {
    if (auto me = weak.lock()) me->poll();
  });
  if (!attempt_running_) start_attempt();
}

// Asks at once and leaves the booked poll where it is.
void HTTPNativeStorageServer::try_to_connect() {
  if (polling_ && !attempt_running_) start_attempt();
}

// Each attempt gets a number of its own. The timer and the completion handler carry it, so one
// that belongs to an earlier attempt is recognised and dropped.
void HTTPNativeStorageServer::start_attempt() {
  attempt_running_ = true;
  uint64_t generation = ++generation_;
  cancel_ = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<HTTPNativeStorageServer> weak = self();
  attempt_timeout_ = context_->clock.call_later(ATTEMPT_TIMEOUT, [weak, generation] {
    auto me = weak.lock();
    if (!me || me->generation_ != generation || !me->attempt_running_) return;
    // Noted before the cancellation: the attempt ends with an error of its own, and
    // attempt_finished uses this mark to avoid reporting a second failure over the timeout.
    me->timed_out_ = generation;
    me->failed(fmt::format("timed out after {} seconds", ATTEMPT_TIMEOUT));
    // The attempt ends when it sees the cancellation; until then polls wait.
    me->cancel_->emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(context_->clock.get_executor(), attempt(self()),
                 asio::bind_cancellation_slot(
                     cancel_->slot(), [weak, generation](std::exception_ptr e, VersionMessage v) {
                       auto me = weak.lock();
                       if (!me) return;
                       std::optional<VersionMessage> version;
                       // The version argument means something only when there is no exception.
                       if (!e) version = std::move(v);
                       me->attempt_finished(generation, e, std::move(version));
                     }));
}

namespace {

asio::awaitable<VersionMessage> probe_version(storage::StorageClientPtr client) {
  co_return co_await storage::StorageClientGeneral::get_version(std::move(client));
}

}  // namespace

// Asks the server for its version, choosing an address first if none is chosen yet. If the race
// throws, client_ stays null and the next attempt tries the addresses again. The parameter keeps
// the record alive across the waits.
asio::awaitable<VersionMessage> HTTPNativeStorageServer::attempt(
    std::shared_ptr<HTTPNativeStorageServer> self) {
  BrokerContext& ctx = *self->context_;
  if (!self->client_) {
    // Every address at once, each over its own pool that keeps nothing and
    // retries nothing; the first to answer is kept from then on.
    platform::web::ClientOptions probe_pool;
    probe_pool.persistent = false;
    probe_pool.retry = false;
    std::vector<storage::StorageClientPtr> probes;
    std::vector<asio::awaitable<VersionMessage>> versions;
    for (const std::string& nurl : self->nurls_) {
      probes.push_back(ctx.http_clients.create_storage_client(nurl, ctx.clock, probe_pool));
      versions.push_back(probe_version(probes.back()));
    }
    // versions was filled in the order of nurls_, so the index names the address: 1 means the
    // second one listed.
    auto [index, ignored] = co_await util::race(std::move(versions));
    // The winner's probe goes too. Its pool keeps no connections, so the lasting client below is
    // made anew for the same address without those options.
    for (auto& p : probes) p->shutdown();
    self->chosen_nurl_ = self->nurls_[index];
    self->client_ = ctx.http_clients.create_storage_client(self->chosen_nurl_, ctx.clock);
    self->storage_ = std::make_shared<storage::HTTPStorageServer>(self->client_);
  }
  // Asked again on the first attempt as well, so a success shows that the lasting client works and
  // not just its probe.
  co_return co_await storage::StorageClientGeneral::get_version(self->client_);
}

void HTTPNativeStorageServer::attempt_finished(uint64_t generation, std::exception_ptr failure,
                                               std::optional<VersionMessage> version) {
  if (generation != generation_) return;
  // Cleared even when the result is dropped below, for as long as it is set no other attempt can
  // start.
  attempt_running_ = false;
  attempt_timeout_.cancel();
  // After stop_connecting, or once the timer has reported this attempt, the outcome must not
  // change the status again.
  if (!polling_ || timed_out_ == generation) return;
  if (failure) {
    std::string reason = util::describe_failure(failure);
    // Rethrown to read the message by type: Error gives its own, other standard exceptions their
    // what(), and describe_failure's text remains for the rest.
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      reason = e.message();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    log_broker("Failed to connect to a HTTP storage server: %(e)s", {{"e", reason}}, log::CURIOUS);
    failed(reason);
    return;
  }
  double now = context_->clock.now();
  set_version(std::move(version));
  connected_ = true;
  status_ = std::make_shared<const ConnectionStatus>(
      true, "connected", std::map<std::string, std::string>{}, now, now);
  notify_status_changed();
}

// The new status takes its last connection and receipt times from the old one, so a failure does
// not wipe them. The version and the storage client stay as they were.
void HTTPNativeStorageServer::failed(const std::string& reason) {
  connected_ = false;
  status_ = std::make_shared<const ConnectionStatus>(
      false, "failure: " + reason, std::map<std::string, std::string>{},
      status_->last_connection_time(), status_->last_received_time());
  notify_status_changed();
}

// Only asks the attempt to end; attempt_running_ stays set until attempt_finished hears of it.
void HTTPNativeStorageServer::cancel_attempt() {
  if (attempt_running_ && cancel_) cancel_->emit(asio::cancellation_type::terminal);
}

void HTTPNativeStorageServer::stop_connecting() {
  // Set before the cancellation, so that attempt_finished sees a stopped record and reports no
  // failure for it.
  polling_ = false;
  next_poll_.cancel();
  cancel_attempt();
}

StorageServerPtr HTTPNativeStorageServer::get_storage_server() const {
  // The status leaves its unstarted state at the first success or failure. After a failure
  // storage_ can still be null, if no address has answered so far.
  if (status_->summary() == "unstarted") return nullptr;
  return storage_;
}

asio::awaitable<void> HTTPNativeStorageServer::stop_service() {
  // Read before stop_connecting clears it. A record that was polling ends with the status
  // "failure: shut down", while one that was not keeps the status it has.
  bool was_started = polling_;
  stop_connecting();
  attempt_timeout_.cancel();
  if (was_started) failed("shut down");
  if (client_) client_->shutdown();
  co_await MultiService::stop_service();
}

// --- the broker -------------------------------------------------------------

StorageFarmBroker::StorageFarmBroker(platform::clock::Clock& clock, TubMaker tub_maker,
                                     Config node_config, StorageClientConfig storage_client_config,
                                     std::vector<StoragePluginPtr> installed_plugins,
                                     storage::StorageClientFactory http_clients) {
  // Both values are read before the moves below empty the configurations they come from.
  bool force_foolscap = node_config.get_config_boolean("client", "force_foolscap", false);
  std::unordered_set<std::string> preferred(storage_client_config.preferred_peers.begin(),
                                            storage_client_config.preferred_peers.end());
  context_ = std::make_shared<BrokerContext>(BrokerContext{
      clock, std::move(tub_maker), std::move(node_config), std::move(storage_client_config),
      std::move(installed_plugins), std::move(http_clients), force_foolscap, std::move(preferred)});
}

StorageFarmBroker::~StorageFarmBroker() = default;

void StorageFarmBroker::use_introducer(
    std::shared_ptr<introducer::IIntroducerClient> introducer_client) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  introducer_client_ = introducer_client;
  // The broker holds the introducer client, which holds this callback; a strong pointer here would
  // close the circle and keep both alive.
  std::weak_ptr<StorageFarmBroker> weak =
      std::static_pointer_cast<StorageFarmBroker>(shared_from_this());
  introducer_client->subscribe_to("storage", [weak](const Bytes& key, const JsonValue& ann) {
    if (auto b = weak.lock()) b->got_announcement(key, ann);
  });
}

// HTTP needs at least one listed address and a configuration that does not force the other
// protocol. Connection overrides reach only the remote-object record. A malformed announcement
// throws before the broker's map is touched.
ServerRecordPtr StorageFarmBroker::make_server(const ServerId& serverid, const ServerEntry& entry) {
  auto nurls = entry.ann.find("anonymous-storage-NURLs");
  bool http =
      !context_->force_foolscap && nurls != entry.ann.end() && nurls->is_array() && !nurls->empty();
  ServerRecordPtr s;
  if (http) {
    s = HTTPNativeStorageServer::create(context_, serverid, entry.ann);
  } else {
    s = NativeStorageServer::create(context_, serverid, entry.ann, entry.connections);
  }
  // Logged when the server comes or goes, not at every status change (an
  // HTTP record's status changes at every poll).
  // (Listeners are copied when they are called: the state is shared.)
  s->on_status_changed([logged = std::make_shared<std::optional<bool>>()](IServer& server) {
    const bool connected = server.is_connected();
    // An optional that is still empty equals neither true nor false, so the first notice is logged
    // even when it says disconnected.
    if (*logged == connected) return;
    *logged = connected;
    log_broker("%(name)s is now %(state)s",
               {{"name", server.get_name()}, {"state", connected ? "connected" : "disconnected"}},
               log::NOISY);
  });
  return s;
}

void StorageFarmBroker::add_record(const ServerId& serverid, ServerRecordPtr record) {
  auto old = servers_.find(serverid);
  // The old record stops connecting before its successor starts. Removing it as a service has to
  // be awaited, so that is spawned, and the spawned call keeps it alive after the map lets go of
  // it.
  if (old != servers_.end()) {
    old->second->stop_connecting();
    asio::co_spawn(context_->clock.get_executor(), remove_service(old->second),
                   util::log_unhandled);
  }
  servers_.insert_or_assign(serverid, record);
  add_service(record);
  std::weak_ptr<StorageFarmBroker> weak =
      std::static_pointer_cast<StorageFarmBroker>(shared_from_this());
  record->start_connecting([weak] {
    if (auto b = weak.lock()) b->trigger_connections();
  });
}

// Handles one announcement: others than v0- storage ones are logged and dropped, and the rest
// become a record or replace one.
void StorageFarmBroker::got_announcement(const Bytes& key, const JsonValue& ann) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  const std::string id = to_text(key);
  const std::string* service = text_field(ann, "service-name");
  if (!key.starts_with(BytesView("v0-")) || !service || *service != "storage") {
    log_broker("ignoring an announcement that is not a v0- storage announcement: %(id)s",
               {{"id", id}}, log::UNUSUAL);
    return;
  }
  const ServerId serverid(key);
  // The static list wins: an announcement cannot replace a server that was configured by hand.
  if (static_servers_.contains(serverid)) {
    log_broker("ignoring announcement for static server '%(id)s'", {{"id", id}}, log::UNUSUAL);
    return;
  }
  // A repeated announcement with equal content must not tear down a working connection, so it ends
  // here.
  auto old = servers_.find(serverid);
  if (old != servers_.end() &&
      introducer::announcements_equal(old->second->get_announcement(), ann))
    return;
  // A failure here leaves the old record in place; the introducer client's
  // subscriber list reports it.
  ServerRecordPtr s = make_server(serverid, ServerEntry{ann, {}});
  add_record(serverid, std::move(s));
}

// A document that is not a mapping, null included, throws. A missing storage entry, or one that is
// not a mapping, just gives no servers.
std::map<std::string, JsonValue> static_servers_from_yaml(const JsonValue& doc) {
  if (!doc.is_object()) throw ValueError("private/servers.yaml holds no mapping");
  std::map<std::string, JsonValue> servers;
  if (auto storage = doc.find("storage"); storage != doc.end() && storage->is_object()) {
    for (auto it = storage->begin(); it != storage->end(); ++it) servers[it.key()] = it.value();
  }
  return servers;
}

// Reads one static entry; nullopt tells the caller to skip it. The catch covers a missing "ann"
// and a handler that is neither null nor text.
std::optional<ServerEntry> parse_static_server(const JsonValue& entry) {
  try {
    ServerEntry e;
    e.ann = entry.at("ann");
    if (!e.ann.is_object()) return std::nullopt;
    if (entry.contains("connections")) {
      // A list or a scalar here would give handlers for made-up hint types.
      if (!entry.at("connections").is_object()) return std::nullopt;
      for (const auto& [type, handler] : entry.at("connections").items()) {
        if (handler.is_null()) {
          // A null handler is kept under its type, which differs from leaving the type out:
          // {"tcp": null} gives an entry for tcp that holds no handler.
          e.connections[type] = std::nullopt;
        } else {
          e.connections[type] = handler.get<std::string>();
        }
      }
    }
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An entry that does not parse or makes no record is skipped without a message, and the ones after
// it are still taken.
void StorageFarmBroker::set_static_servers(const std::map<std::string, JsonValue>& servers) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  for (const auto& [id_text, entry] : servers) {
    const ServerId serverid(to_bytes(id_text));
    std::optional<ServerEntry> e = parse_static_server(entry);
    if (!e) continue;
    ServerRecordPtr s;
    try {
      s = make_server(serverid, *e);
    } catch (const std::exception&) {
      continue;
    }
    // Marked static only once its record exists, so an entry that failed leaves its id open to
    // announcements.
    static_servers_.insert(serverid);
    add_record(serverid, std::move(s));
  }
}

// Includes records that are connected. For an HTTP record that is polling and has no attempt under
// way, this means an early version check.
void StorageFarmBroker::trigger_connections() {
  for (const auto& [id, s] : servers_) s->try_to_connect();
}

// Orders the connected servers by the SHA-1 of the index followed by each server's seed, so each
// index spreads over the servers in its own way and clients with equal seeds get equal orders.
// Preferred servers come first, by digest among themselves: with A at 10, B at 40 and a preferred
// P at 90, the result is P, A, B. An upload also leaves out servers whose certificates do not
// permit it.
std::vector<ServerPtr> StorageFarmBroker::get_servers_for_psi(
    const StorageIndex& peer_selection_index, bool for_upload) const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  struct Keyed {
    bool not_preferred;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
    ServerPtr server;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(servers_.size());
  Bytes input = peer_selection_index.bytes();
  const size_t psi_size = input.size();
  for (const auto& [id, s] : servers_) {
    if (!s->is_connected()) continue;
    if (for_upload && !s->upload_permitted()) continue;
    Keyed k{!context_->preferred.contains(to_text(id.bytes())), {}, s};
    // Cuts the previous server's seed off the shared buffer. With a 16-byte index and a 32-byte
    // seed, 48 bytes are hashed and the next turn goes back to 16 first.
    input.resize(psi_size);
    input.append(s->permutation_seed());
    SHA1(input.udata(), input.size(), k.digest.data());
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // When just one of the two is preferred, a goes first exactly if b is the one that is not.
    if (a.not_preferred != b.not_preferred) return b.not_preferred;
    return a.digest < b.digest;
  });
  std::vector<ServerPtr> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.server));
  return out;
}

std::vector<ServerPtr> StorageFarmBroker::get_connected_servers() const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  std::vector<ServerPtr> out;
  for (const auto& [id, s] : servers_)
    if (s->is_connected()) out.push_back(s);
  return out;
}

std::vector<ServerPtr> StorageFarmBroker::get_known_servers() const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  std::vector<ServerPtr> out;
  for (const auto& [id, s] : servers_) out.push_back(s);
  return out;
}

std::set<ServerId> StorageFarmBroker::get_all_serverids() const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  std::set<ServerId> out;
  for (const auto& [id, s] : servers_) out.insert(id);
  return out;
}

std::optional<std::string> StorageFarmBroker::get_nickname_for_serverid(
    const ServerId& serverid) const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto it = servers_.find(serverid);
  if (it == servers_.end()) return std::nullopt;
  return it->second->get_nickname();
}

// Takes a server id or a tub id, since the bytes alone do not say which. The map answers for the
// first; the second needs a walk over the remote-object records. An unknown id gets a stub that
// can still be displayed.
DisplayableServerPtr StorageFarmBroker::get_stub_server(const Bytes& serverid) const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto it = servers_.find(ServerId(serverid));
  if (it != servers_.end()) return it->second;
  for (const auto& [id, s] : servers_)
    if (std::dynamic_pointer_cast<NativeStorageServer>(s) && s->get_tubid() == serverid) return s;
  return std::make_shared<StubServer>(serverid);
}

std::map<std::string, std::shared_ptr<platform::web::Resource>>
StorageFarmBroker::get_client_storage_plugin_web_resources(const Config& node_config) const {
  std::map<std::string, std::shared_ptr<platform::web::Resource>> out;
  for (const auto& [name, plugin] :
       get_configured_storage_plugins(context_->client_config, context_->installed_plugins))
    out[name] = plugin->get_client_resource(node_config);
  return out;
}

ServerRecordPtr StorageFarmBroker::get_record(const ServerId& serverid) const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto it = servers_.find(serverid);
  return it == servers_.end() ? nullptr : it->second;
}

std::shared_ptr<StorageFarmBroker> create_storage_farm_broker(
    const Config& config, const DefaultHandlers& default_connection_handlers,
    const Handlers& foolscap_connection_handlers, const TubOptions& tub_options,
    const std::vector<std::shared_ptr<introducer::IIntroducerClient>>& introducer_clients,
    std::shared_ptr<util::tor_provider::Provider> tor_provider, platform::clock::Clock& clock,
    std::vector<StoragePluginPtr> installed_plugins) {
  StorageClientConfig client_config = StorageClientConfig::from_node_config(config);
  // Called for its check alone: a configured plug-in that is not installed throws MissingPlugin
  // here, and not when the first server is announced.
  get_configured_storage_plugins(client_config, installed_plugins);
  // Per-server tubs only connect out, so they carry no protocol switch.
  TubMaker tub_maker = [&clock, tub_options, default_connection_handlers,
                        foolscap_connection_handlers](const ConnectionOverrides& overrides) {
    return create_tub(clock, tub_options, default_connection_handlers, foolscap_connection_handlers,
                      overrides, true)
        .tub;
  };
  // Stays empty without a tcp entry, and the HTTP clients are then built without a handler.
  std::optional<std::string> tcp_handler;
  if (auto tcp = default_connection_handlers.find("tcp"); tcp != default_connection_handlers.end())
    tcp_handler = tcp->second;
  storage::StorageClientFactory http_clients(
      tcp_handler, tor_provider ? tor_provider->get_client_endpoint() : nullptr);
  auto broker = std::make_shared<StorageFarmBroker>(
      clock, std::move(tub_maker), config, std::move(client_config), std::move(installed_plugins),
      std::move(http_clients));
  // Subscribing comes after make_shared, because use_introducer needs a shared pointer that owns
  // the broker.
  for (const auto& ic : introducer_clients) broker->use_introducer(ic);
  return broker;
}

}  // namespace orvanta
