/*
 * Builds a client node from its configuration and, once its parts are assembled, serves as the
 * place where other subsystems create nodes, upload and read status. create_client prepares the
 * directory and reads the configuration; create_client_from_config then makes the providers, tub,
 * introducer clients and broker, and hands them to Client::create. Client::init runs its steps in
 * a fixed order, because later ones use the statistics provider, secrets, keys, history and
 * uploader that earlier ones store. Storage comes after that: plug-in servers are awaited one by
 * one, init_storage publishes a single announcement for all of them, and then the hooks run. Most
 * long-lived parts become child services of the client, so callbacks that reach back to it mostly
 * hold weak pointers.
 */
#include "orvanta/client.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <set>

#include "orvanta/blacklist.h"
#include "orvanta/crypto/ed25519.h"
#include "orvanta/frontends/sftp_user.h"
#include "orvanta/frontends/sftpd.h"
#include "orvanta/history.h"
#include "orvanta/immutable/helper.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/introducer/client.h"
#include "orvanta/key_generator.h"
#include "orvanta/nodemaker.h"
#include "orvanta/protocol_switch.h"
#include "orvanta/secret_holder.h"
#include "orvanta/stats.h"
#include "orvanta/storage/expirer.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage_broker.h"
#include "orvanta/terminator.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/configutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/time_format.h"
#include "orvanta/util/tor_provider.h"
#include "orvanta/util/yamlutil.h"
#include "orvanta/web/body_stream.h"
#include "orvanta/web/root.h"
#include "orvanta/web/webish.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/tub.h"
#include "platform/web/base64.h"

namespace orvanta {

namespace asio = boost::asio;

namespace {

Bytes random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success alone. Any other result throws, so a caller never gets the
  // zero-filled buffer as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw RuntimeError("no random bytes");
  return Bytes(std::move(out));
}

// The base32 of 32 fresh random bytes and a line end: a new secret file.
std::string new_secret_text() { return to_text(util::b2a(random_bytes(32))) + "\n"; }

// A decimal integer as the configuration gives it.
int64_t parse_int(const std::string& text) {
  // Spaces and tabs around the number are dropped first, then the whole rest must be digits with
  // an optional sign: " 10 " gives 10, while "3x" and an empty value throw ValueError.
  std::string_view v = text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // std::from_chars takes a leading minus but not a leading plus, so the plus is removed by hand.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Three failures meet here: nothing left after trimming, no number or one outside int64_t (ec),
  // and text left over after the digits (end stops early, as at the "x" of "3x").
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    throw ValueError("invalid literal for int() with base 10: " + repr(text));
  return n;
}

// The node's figures for the statistics provider, held without keeping the
// node alive (the provider is the node's child).
class ClientStats final : public IStatsProducer {
 public:
  explicit ClientStats(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  JsonValue get_stats() override {
    // The lock holds the client for the length of the call. Once the client is gone the figures
    // are an empty object, not an error.
    if (auto c = client_.lock()) return c->get_stats();
    return JsonValue::object();
  }

 private:
  std::weak_ptr<Client> client_;
};

// Checks the exit trigger file every second, the first time at its start,
// and ends the run once the file is missing or too old.
class ExitTrigger final : public platform::service::Service {
 public:
  ExitTrigger(platform::clock::Clock& clock, std::string path, std::function<void()> stop)
      : clock_(clock), path_(std::move(path)), stop_(std::move(stop)) {}

  // If the file is already missing or too old, stop_ is called from inside this start, before the
  // caller gets control back.
  void start_service() override {
    Service::start_service();
    check();
  }
  asio::awaitable<void> stop_service() override {
    // The pending check is cancelled before the base class stops, so no new check is due while the
    // stop is awaited. The timer callback tests running() as well.
    timer_.cancel();
    co_await Service::stop_service();
  }

 private:
  void check() {
    struct stat st;
    // Any failure of stat counts as a missing file, including one caused by permissions.
    bool exists = ::stat(path_.c_str(), &st) == 0;
    // Seconds and nanoseconds are joined into one number: 100 s and 500000000 ns give 100.5. The
    // zero for a missing file is not used, since exists is tested first.
    double mtime = exists ? static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 : 0;
    // The comparison is strict, so a file exactly EXIT_TRIGGER_MAX_AGE old already ends the run.
    // Touching the file again before then keeps the node going.
    if (exists && mtime > clock_.now() - Client::EXIT_TRIGGER_MAX_AGE) {
      // The callback holds a weak pointer so that a waiting timer does not keep this service alive
      // after its parent drops it.
      std::weak_ptr<ExitTrigger> weak = std::static_pointer_cast<ExitTrigger>(shared_from_this());
      // Each passed check books just the next one, so at most one timer is pending and timer_ can
      // cancel it.
      timer_ = clock_.call_later(Client::EXIT_TRIGGER_INTERVAL, [weak] {
        if (auto me = weak.lock(); me && me->running()) me->check();
      });
      return;
    }
    log::msg(log::Format{exists ? "%(file)s file too old, shutting down"
                                : "%(file)s file missing, shutting down"},
             {{"file", Client::EXIT_TRIGGER_FILE}, {"facility", "quarn.node"}});
    // No timer is booked on this path, so the checks end here. An empty stop_ leaves the log
    // message as the sole effect.
    if (stop_) stop_();
  }

  platform::clock::Clock& clock_;
  std::string path_;
  std::function<void()> stop_;
  platform::clock::DelayedCall timer_;
};

// The std::set sorts the names and drops repeats, so the message does not depend on the order in
// the configuration: b, a, b is shown as a and b within braces.
std::string quoted_set(const std::vector<std::string>& names) {
  std::set<std::string> sorted(names.begin(), names.end());
  std::string out = "{";
  for (const std::string& n : sorted) {
    // out starts as the single character "{", so a length above 1 means that a name has already
    // been added and a separator is due.
    if (out.size() > 1) out += ", ";
    out += repr(n);
  }
  return out + "}";
}

}  // namespace

// --- plug-in registry and settings -------------------------------------------------

StoragePluginRegistry& StoragePluginRegistry::global() {
  // A function-local static is built at the first call, which lets code that runs during static
  // initialisation register loaders without depending on the order of source files.
  static StoragePluginRegistry registry;
  return registry;
}

// Runs every loader anew on each call, in registration order. A loader may supply a plug-in, an
// after-storage hook, both or neither; the two lists are therefore not parallel and their indexes
// do not match.
StoragePluginRegistry::Loaded StoragePluginRegistry::load() const {
  Loaded loaded;
  for (const Loader& loader : loaders_) {
    Installed i = loader();
    if (i.plugin) loaded.plugins.push_back(i.plugin);
    if (i.after_storage) loaded.after_storage_hooks.push_back(std::move(i.after_storage));
  }
  return loaded;
}

bool storage_enabled(const Config& config) {
  return config.get_config_boolean("storage", "enabled", true);
}

// Turning storage off overrides the anonymous setting. With neither key set, both functions return
// true.
bool anonymous_storage_enabled(const Config& config) {
  return storage_enabled(config) && config.get_config_boolean("storage", "anonymous", true);
}

// Splits at commas, dropping empty pieces but keeping spaces: "a,,b" gives "a" and "b", while "a,
// b" gives "a" and " b". Order and repeats are kept for the caller.
std::vector<std::string> storage_plugin_names(const Config& config) {
  std::string text = config.get_config("storage", "plugins", "");
  std::vector<std::string> names;
  size_t start = 0;
  // The end itself is a permitted start, which covers empty text and a trailing comma. For "a,"
  // the second pass has start 2 and comma 2, adds nothing, and sets start to 3, ending the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

Config read_client_config(const std::string& basedir) {
  return read_config(basedir, "client.port", {}, client_valid_config());
}

// --- the client node ---------------------------------------------------------------

// What the uploader reads of this node: the encoding parameters, the
// broker and the secrets, always the current ones.
class Client::UploaderLink final : public immutable::IUploaderClient {
 public:
  // The link keeps a plain reference, so it must not outlive the client. The client owns it
  // through uploader_link_.
  explicit UploaderLink(const Client& client) : client_(client) {}
  ClientEncodingParameters get_encoding_parameters() const override {
    return client_.get_encoding_parameters();
  }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override {
    return client_.get_storage_broker();
  }
  const SecretHolder& get_secret_holder() const override { return *client_.secret_holder(); }
  std::shared_ptr<platform::rpc::Tub> get_tub() const override { return client_.tub(); }

 private:
  const Client& client_;
};

std::shared_ptr<Client> Client::create(
    platform::clock::Clock& clock, Config config, MainTub main_tub,
    std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
    std::shared_ptr<util::tor_provider::Provider> tor_provider,
    std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
    std::shared_ptr<StorageFarmBroker> storage_broker, std::function<void()> stop_event_loop) {
  // Construction and init are two steps because init calls self(), which needs a shared_ptr that
  // already owns the object. Inside the constructor there is none yet, and shared_from_this would
  // throw.
  std::shared_ptr<Client> client(new Client(clock, std::move(config), std::move(main_tub),
                                            std::move(i2p_provider), std::move(tor_provider),
                                            std::move(introducer_clients),
                                            std::move(storage_broker), std::move(stop_event_loop)));
  client->init();
  return client;
}

// Stores what it is given and does no configuration work. The encoding parameters are the defaults
// until init_client reads the configured ones, and started_timestamp_ is the zero point for the
// uptime in get_stats.
Client::Client(platform::clock::Clock& clock, Config config, MainTub main_tub,
               std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
               std::shared_ptr<util::tor_provider::Provider> tor_provider,
               std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
               std::shared_ptr<StorageFarmBroker> storage_broker,
               std::function<void()> stop_event_loop)
    : Node(clock, std::move(config), std::move(main_tub), std::move(i2p_provider),
           std::move(tor_provider)),
      stop_event_loop_(std::move(stop_event_loop)),
      started_timestamp_(clock.now()),
      encoding_params_(DEFAULT_ENCODING_PARAMETERS),
      introducer_clients_(std::move(introducer_clients)),
      storage_broker_(std::move(storage_broker)) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::self() {
  return std::static_pointer_cast<Client>(shared_from_this());
}

// The order matters. The statistics provider and the secrets are used by the uploader, node maker
// and helper, and the key generator goes to the node maker, so all are made before init_client.
// The SFTP and web servers come late because their callbacks use the node maker, the encoding and
// the convergence secret.
void Client::init() {
  init_stats_provider();
  init_secrets();
  init_node_key();
  key_generator_ = std::make_shared<KeyGenerator>();
  if (config().get_config("client", "key_generator.furl", std::nullopt))
    log("[client]key_generator.furl= is now ignored, see #2783");
  init_client();
  init_client_storage_broker_static_servers();
  init_helper();
  init_sftp_server();
  init_exit_trigger();
  init_web();
}

void Client::init_stats_provider() {
  stats_provider_ = std::make_shared<StatsProvider>(clock());
  // The provider becomes a child of this client, so a producer holding the client strongly would
  // close an ownership cycle. That is why ClientStats is given self() as a weak pointer.
  stats_provider_->set_service_parent(*this);
  stats_provider_->register_producer(std::make_shared<ClientStats>(self()));
}

void Client::init_secrets() {
  // The generator is passed as a function, so random bytes are drawn when a secret has to be
  // created. The lease and convergence secrets are independent draws kept in separate private
  // files and are read again at later starts.
  std::string lease = config().get_or_create_private_config("secret", new_secret_text);
  std::string convergence = config().get_or_create_private_config("convergence", new_secret_text);
  secret_holder_ = std::make_shared<SecretHolder>(util::a2b(lease), util::a2b(convergence));
}

const Bytes& Client::convergence() const { return secret_holder_->get_convergence_secret(); }

// Gives the values that go with the convergence secret when a convergent key is worked out. The
// happy threshold is not among them. SFTP and web uploads both take their encoding from here, so
// they agree.
immutable::KeyEncoding Client::key_encoding() const {
  return {encoding_params_.k, encoding_params_.n, encoding_params_.max_segment_size};
}

void Client::init_node_key() {
  // The key pair is created once and its private half kept as text with a line end. Replacing that
  // file changes the node's public identity and, where no permutation seed is stored yet, possibly
  // the seed too.
  std::string priv = config().get_or_create_private_config("node.privkey", [] {
    return to_text(crypto::ed25519::string_from_signing_key(
               crypto::ed25519::create_signing_keypair().first)) +
           "\n";
  });
  node_key_ = crypto::ed25519::signing_keypair_from_string(to_bytes(priv));
  // The public key is derived from the private one and written at every start, so an edited or
  // missing node.pubkey is put right again.
  config().write_config_file(
      "node.pubkey", to_text(crypto::ed25519::string_from_verifying_key(node_key_.second)) + "\n");
}

void Client::init_client() {
  std::optional<std::string> helper = config().get_config("client", "helper.furl", std::nullopt);
  // An empty value and the literal text "None" both mean no helper.
  if (helper && !helper->empty() && *helper != "None") helper_furl_ = helper;

  // An absent key falls back to the default, but a key that is present has to parse. A bad number
  // therefore stops the start with ValueError instead of being replaced by the default.
  auto param = [this](const char* key, int64_t dflt) {
    std::optional<std::string> v = config().get_config("client", key, std::nullopt);
    return v ? parse_int(*v) : dflt;
  };
  encoding_params_.k = static_cast<int>(param("shares.needed", DEFAULT_ENCODING_PARAMETERS.k));
  encoding_params_.n = static_cast<int>(param("shares.total", DEFAULT_ENCODING_PARAMETERS.n));
  encoding_params_.happy =
      static_cast<int>(param("shares.happy", DEFAULT_ENCODING_PARAMETERS.happy));
  encoding_params_.max_segment_size = static_cast<uint64_t>(
      param("shares._max_immutable_segment_size_for_testing",
            static_cast<int64_t>(DEFAULT_ENCODING_PARAMETERS.max_segment_size)));

  // A new web API token at every start.
  std::string token = platform::web::base64_encode(random_bytes(32));
  // These two replacements turn standard base64 into its URL form: "a+b/c" becomes "a-b_c". The
  // token can then stand in a URL or form field without escaping plus signs and slashes.
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  config().write_private_config("api_auth_token", token + "\n");

  // History gets a raw pointer, so the statistics provider has to live as long as the history uses
  // it. The client holds both.
  history_ = std::make_shared<History>(stats_provider_.get());
  terminator_ = std::make_shared<Terminator>();
  terminator_->set_service_parent(*this);

  auto uploader =
      std::make_shared<immutable::Uploader>(helper_furl_, stats_provider_, history_, clock());
  // The uploader receives a raw pointer to this link, so the link is kept in a member rather than
  // in a local variable that would end with this method.
  uploader_link_ = std::make_unique<UploaderLink>(*this);
  uploader->set_client(uploader_link_.get());
  uploader->set_service_parent(*this);
  uploader_ = std::move(uploader);

  std::string format = config().get_config("client", "mutable.format", "SDMF");
  // The format is compared without regard to case, so "mdmf" selects MDMF. Any value other than
  // MDMF, a misspelt one included, selects SDMF. The parameter is unsigned char because
  // std::toupper is undefined for negative values.
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  mutable_file_default_ = format == "MDMF" ? MDMF_VERSION : SDMF_VERSION;

  // A broken access.blacklist stops the start here, naming its line, as it
  // fails every later lookup.
  auto blacklist = std::make_shared<Blacklist>(config().get_config_path({"access.blacklist"}));
  blacklist->watch(clock().get_executor());
  terminator_->register_object(blacklist);
  // The node maker is built last because it takes nearly everything made above. Until it exists,
  // the create methods below throw through missing().
  nodemaker_ = std::make_shared<NodeMaker>(storage_broker_, secret_holder_, history_, uploader_,
                                           terminator_, encoding_params_, mutable_file_default_,
                                           key_generator_, clock(), std::move(blacklist));
}

void Client::init_client_storage_broker_static_servers() {
  std::string path = config().get_private_path({"servers.yaml"});
  JsonValue doc;
  try {
    // Only an OSError is taken to mean that there are no static servers. Another exception from
    // loading leaves init and stops the start, so a file that exists but cannot be understood is
    // not skipped quietly.
    doc = util::safe_load_file(path);
  } catch (const OSError&) {
    return;  // missing or unreadable: no static servers
  }
  // The conversion stands outside the try block, so its errors also reach the caller.
  std::map<std::string, JsonValue> servers = static_servers_from_yaml(doc);
  log(log::Format{"found %(count)d static servers in private/servers.yaml"},
      {{"count", servers.size()}});
  storage_broker_->set_static_servers(servers);
}

void Client::init_helper() {
  if (!config().get_config_boolean("helper", "enabled", false)) return;
  // Clients reach the helper by its reference through the tub, so a tub that does not listen would
  // leave it unreachable. The start fails here instead of running a helper nobody can call.
  if (!tub_listening())
    throw ValueError(
        "config error: helper is enabled, but tub is not listening ('tub.port=' is empty)");
  // The reference in private/helper.furl stays the same across restarts.
  // The child service stops the helper with the node.
  helper_ = immutable::Helper::create(config().get_config_path({"helper"}), storage_broker_,
                                      *secret_holder_, stats_provider_, history_, clock());
  tub()->register_reference(helper_, std::nullopt, config().get_private_path({"helper.furl"}));
  std::make_shared<immutable::HelperService>(helper_)->set_service_parent(*this);
}

void Client::init_sftp_server() {
  if (!config().get_config_boolean("sftpd", "enabled", false)) return;
  std::optional<std::string> accountfile;
  // An empty accounts.file is treated like an absent one: accountfile stays unset and is passed on
  // in that state. A given name is resolved against the node directory.
  if (auto f = config().get_config("sftpd", "accounts.file", std::nullopt); f && !f->empty())
    accountfile = config().get_config_path({*f});
  std::string endpoint = config().get_config("sftpd", "port", "tcp:8022");
  // Both key files are required; relative names are in the node directory.
  std::string pubkey = config().get_config_path({config().get_config("sftpd", "host_pubkey_file")});
  std::string privkey =
      config().get_config_path({config().get_config("sftpd", "host_privkey_file")});
  // Each login gets a user handler rooted at the account's capability; the
  // table of files open for writing is shared by all of them.
  auto open_files = std::make_shared<frontends::OpenFiles>();
  // The handler factory captures the client as a plain pointer, unlike the web callbacks. It
  // relies on the SFTP server, a child service of this client, not calling it once the client is
  // gone. open_files is captured by value, so the shared table lives as long as the factory does.
  auto make_handler = [this, open_files](const frontends::FTPAvatarID& avatar) {
    // The same capability is passed as both the write and the read URI, since an account entry
    // does not say which kind it holds.
    auto make_node = [this](const Bytes& cap) { return create_node_from_uri(cap, cap); };
    NodePtr root = make_node(to_bytes(avatar.rootcap));
    auto handler = frontends::SFTPUserHandler::make(make_node, root, avatar.username, convergence(),
                                                    open_files, clock());
    handler->set_key_encoding(key_encoding());
    return std::static_pointer_cast<frontends::ISFTPUserHandler>(handler);
  };
  auto server = std::make_shared<frontends::SFTPServer>(clock(), accountfile, endpoint, pubkey,
                                                        privkey, make_handler);
  server->set_service_parent(*this);
}

void Client::init_exit_trigger() {
  std::string path = config().get_config_path({EXIT_TRIGGER_FILE});
  struct stat st;
  // The watch is set up only if the file exists at this moment. Creating it while the node runs
  // has no effect until the next start.
  if (::stat(path.c_str(), &st) != 0) return;
  // The age is for the log message alone, cut to whole seconds: 12.9 s is shown as 12. ExitTrigger
  // makes its own check against the limit when it starts.
  auto age = static_cast<int64_t>(clock().now() - static_cast<double>(st.st_mtim.tv_sec));
  log(log::Format{"%(file)s file noticed (%(age)ds old), starting timer"},
      {{"file", EXIT_TRIGGER_FILE}, {"age", age}});
  auto trigger = std::make_shared<ExitTrigger>(clock(), path, stop_event_loop_);
  trigger->set_service_parent(*this);
}

void Client::init_web() {
  std::optional<std::string> webport = config().get_config("node", "web.port", std::nullopt);
  // With web.port absent or empty there is no web server at all, and get_web_service returns null.
  if (!webport || webport->empty()) return;
  std::string tempdir = config().get_config_path({config().get_config("node", "tempdir", "tmp")});
  // The directory is created before the temp file maker is given its path, so the first large
  // request body has somewhere to go.
  util::make_dirs(tempdir);
  std::string staticdir =
      config().get_config_path({config().get_config("node", "web.static", "public_html")});
  web::WebishOptions options;
  options.webport = *webport;
  options.temp_file_maker = platform::web::anonymous_temp_file_maker(tempdir);
  options.nodeurl_path = config().get_config_path({"node.url"});
  options.staticdir = staticdir;
  // The web server becomes a child of this client, so its callbacks hold a weak pointer. A strong
  // one would form a cycle and the client would never be freed.
  std::weak_ptr<Client> weak = self();
  web::GatewayNode node;
  // After the client is gone a request for the token throws, because no useful value could stand
  // in for it. The plug-in resources below can simply be empty.
  node.get_auth_token = [weak] {
    auto c = weak.lock();
    if (!c) throw RuntimeError("the node is gone");
    return c->get_auth_token();
  };
  node.get_client_storage_plugin_web_resources = [weak] {
    auto c = weak.lock();
    return c ? c->get_client_storage_plugin_web_resources() : web::PluginResources{};
  };
  // A PUT body has its convergent key hashed as it arrives.
  options.watch_body = [weak](const platform::web::Request& req) {
    auto c = weak.lock();
    // A null watcher means that the body is not hashed while it arrives.
    if (!c) return std::shared_ptr<platform::web::BodyWatcher>();
    return web::watch_upload_body(req, c->key_encoding(), c->convergence());
  };
  // The lambda below captures this reference to the clock, not the client, so page times do not
  // keep the client alive. The clock itself has to outlive the web root.
  platform::clock::Clock& c = clock();
  auto root = web::Root::create(weak, [&c] { return c.now(); });
  web::WebishServer::create(c, std::move(node), std::move(options), std::move(root))
      ->set_service_parent(*this);
}

// --- what other subsystems call ------------------------------------------------------

namespace {
// Marked noreturn because the callers go straight on to use the pointer they have just found to be
// null. The message reads, for example, "this node has no uploader yet".
[[noreturn]] void missing(const char* what) {
  throw NotImplementedError(std::string("this node has no ") + what + " yet");
}
}  // namespace

NodePtr Client::create_node_from_uri(std::optional<Bytes> write_uri, std::optional<Bytes> read_uri,
                                     bool deep_immutable, std::string name) {
  if (!nodemaker_) missing("node maker");
  return nodemaker_->create_from_cap(std::move(write_uri), std::move(read_uri), deep_immutable,
                                     std::move(name));
}

asio::awaitable<DirectoryNodePtr> Client::create_dirnode(Children initial_children,
                                                         std::optional<int> version) {
  // This is a coroutine that starts when awaited, so the exception appears at the co_await and not
  // at the call. The same holds for the other awaitable methods here.
  if (!nodemaker_) missing("node maker");
  co_return co_await nodemaker_->create_new_mutable_directory(std::move(initial_children), version);
}

// The parameter hides the convergence() method inside this body. An absent value is passed on as
// it is; the node's own secret is not filled in here.
asio::awaitable<DirectoryNodePtr> Client::create_immutable_dirnode(
    Children children, std::optional<Bytes> convergence) {
  if (!nodemaker_) missing("node maker");
  co_return co_await nodemaker_->create_immutable_directory(std::move(children),
                                                            std::move(convergence));
}

asio::awaitable<MutableFileNodePtr> Client::create_mutable_file(
    std::shared_ptr<IMutableUploadable> contents, std::optional<int> version,
    std::optional<crypto::rsa::KeyPair> unique_keypair) {
  if (!nodemaker_) missing("node maker");
  co_return co_await nodemaker_->create_mutable_file(std::move(contents), version,
                                                     std::move(unique_keypair));
}

asio::awaitable<std::shared_ptr<IUploadResults>> Client::upload(
    std::shared_ptr<IUploadable> uploadable) {
  if (!uploader_) missing("uploader");
  co_return co_await uploader_->upload(std::move(uploadable));
}

// Reads the private file at every call instead of keeping the token in a member. init_client
// writes that file anew at each start, so tokens from earlier runs no longer match.
std::string Client::get_auth_token() const { return config().get_private_config("api_auth_token"); }

// Finds the web server among the children by its service name, so the name "webish" must stay the
// same on both sides. Null means that no such child exists.
std::shared_ptr<platform::service::Service> Client::get_web_service() const {
  for (const auto& child : children())
    if (child->name() == "webish") return child;
  return nullptr;
}

// Only "pub-" is cut off, so the version stays in the result: "pub-v0-abc" becomes "v0-abc".
// permutation_seed cuts the longer prefix.
std::string Client::get_long_nodeid() const {
  std::string key = to_text(crypto::ed25519::string_from_verifying_key(node_key_.second));
  return key.substr(std::string_view("pub-").size());
}

std::string Client::get_long_tubid() const { return tub()->tub_id(); }

std::vector<ConnectionStatusPtr> Client::introducer_connection_statuses() const {
  std::vector<ConnectionStatusPtr> out;
  for (const auto& ic : introducer_clients_) out.push_back(ic->connection_status());
  return out;
}

std::map<std::string, std::shared_ptr<platform::web::Resource>>
Client::get_client_storage_plugin_web_resources() const {
  return storage_broker_->get_client_storage_plugin_web_resources(config());
}

JsonValue Client::get_stats() { return {{"node.uptime", clock().now() - started_timestamp_}}; }

// --- storage --------------------------------------------------------------------------

std::shared_ptr<storage::StorageServer> Client::get_anonymous_storage_server() {
  // Returns the server made earlier if there is one, so callers can ask repeatedly and share one
  // instance. The unchecked cast relies on no other child service being named "storage".
  for (const auto& child : children())
    if (child->name() == "storage") return std::static_pointer_cast<storage::StorageServer>(child);

  const Config& c = config();
  std::string storedir = c.get_config_path({c.get_config("storage", "storage_dir", STOREDIR)});
  storage::StorageServerOptions options;
  std::optional<std::string> reserved = c.get_config("storage", "reserved_space", std::nullopt);
  try {
    // An unset value reserves nothing. A value that cannot be parsed is logged and then thrown
    // again, so the node does not start with less space held back than the operator asked for.
    options.reserved_space = util::parse_abbreviated_size(reserved).value_or(0);
  } catch (const ValueError&) {
    log(log::Format{"[storage]reserved_space= contains unparseable value %(value)s"},
        {{"value", *reserved}});
    throw;
  }
  options.discard_storage = c.get_config_boolean("storage", "debug_discard", false);
  options.readonly_storage = c.get_config_boolean("storage", "readonly", false);
  options.stats_provider = stats_provider_;
  storage::ExpirationSettings& exp = options.expiration;
  exp.enabled = c.get_config_boolean("storage", "expire.enabled", false);
  // With expiration on, the mode has no default and must be given, so leases are not expired under
  // a rule nobody chose. With it off, "age" merely fills the field.
  exp.mode = exp.enabled ? c.get_config("storage", "expire.mode")
                         : c.get_config("storage", "expire.mode", "age");
  if (auto o = c.get_config("storage", "expire.override_lease_duration", std::nullopt))
    exp.override_lease_duration = static_cast<double>(util::parse_duration(*o));
  // The cutoff date is required whenever the mode is "cutoff-date", even if expiration is switched
  // off.
  if (exp.mode == "cutoff-date")
    exp.cutoff_date =
        static_cast<double>(util::parse_date(c.get_config("storage", "expire.cutoff_date")));
  // Cleared first so that the list holds exactly the configured kinds, whatever the settings
  // object starts with. If both switches are false it stays empty.
  exp.sharetypes_to_expire.clear();
  if (c.get_config_boolean("storage", "expire.immutable", true))
    exp.sharetypes_to_expire.push_back("immutable");
  if (c.get_config_boolean("storage", "expire.mutable", true))
    exp.sharetypes_to_expire.push_back("mutable");

  auto ss = storage::StorageServer::create(storedir, nodeid(), clock(), std::move(options));
  // The name is what the search at the top of this method looks for. Without it, each call would
  // create another server on the same directory.
  ss->set_name("storage");
  ss->set_service_parent(*this);
  return ss;
}

std::string Client::permutation_seed() {
  // The seed is settled once. A non-empty file wins over both rules below; otherwise the choice
  // depends on whether the store already holds shares.
  if (std::optional<Bytes> seed = config().get_config_from_file("permutation-seed");
      seed && !seed->empty())
    return to_text(*seed);
  std::string seed;
  if (get_anonymous_storage_server()->have_shares()) {
    // Shares placed under the old seed stay where clients look for them.
    seed = to_text(util::b2a(nodeid().view()));
  } else {
    std::string key = to_text(crypto::ed25519::string_from_verifying_key(node_key_.second));
    // The base32 is taken over the characters of the key's text after "pub-v0-", not over the
    // decoded key bytes. For "pub-v0-abc" the input is the three characters "abc". Changing this
    // would change the seed of nodes that have no seed file yet.
    seed = to_text(util::b2a(to_bytes(key.substr(std::string_view("pub-v0-").size()))));
  }
  // Writing the seed fixes the choice. Otherwise a node that began empty would use its key at
  // first, then switch to the node id at a restart after receiving shares, and clients would look
  // for them elsewhere.
  config().write_config_file("permutation-seed", seed + "\n");
  return seed;
}

// Builds the whole announcement before publishing it, so introducers receive one complete
// description. With storage disabled nothing is registered or announced, and the plug-in servers
// passed in are ignored.
void Client::init_storage(
    const std::vector<std::shared_ptr<IAnnounceableStorageServer>>& plugin_servers) {
  if (!storage_enabled(config())) return;
  if (!tub_listening())
    throw ValueError(
        "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)");

  // The server is created even if anonymous storage is off, since permutation_seed has to ask it
  // whether shares exist.
  std::shared_ptr<storage::StorageServer> ss = get_anonymous_storage_server();
  JsonValue ann = JsonValue::object();
  ann["permutation-seed-base32"] = permutation_seed();

  if (anonymous_storage_enabled(config())) {
    std::string furl =
        tub()->register_reference(storage::FoolscapStorageServer::create(ss), std::nullopt,
                                  config().get_private_path({"storage.furl"}));
    // The protocol switch is optional. Where present, it serves the same storage server under the
    // secret part of the FURL, so the FURL and the NURLs grant the same access.
    if (storage_switch()) {
      std::vector<std::string> nurls =
          storage_switch()->add_storage_server(ss, to_bytes(platform::rpc::swissnum_of(furl)));
      storage_nurls_ = nurls;
      ann["anonymous-storage-NURLs"] = nurls;
    }
    ann["anonymous-storage-FURL"] = furl;
  }

  JsonValue options = JsonValue::array();
  for (const auto& server : plugin_servers) {
    JsonValue plugin_ann = server->announcement();
    // The name comes from named_server and gives each plug-in its own FURL file: a plug-in called
    // "x" uses storage-plugin.x.furl. Two servers with one name would share that file, which the
    // unique names from server_plugins prevent.
    std::string name = plugin_ann.value("name", std::string());
    std::string furl =
        tub()->register_reference(server->storage_server(), std::nullopt,
                                  config().get_private_path({"storage-plugin." + name + ".furl"}));
    plugin_ann["storage-server-FURL"] = furl;
    options.push_back(std::move(plugin_ann));
  }
  // The key is left out entirely when there are no plug-in servers.
  if (!options.empty()) ann["storage-options"] = std::move(options);

  if (config().get_config_boolean("storage", "grid_management", false)) {
    JsonValue certs = JsonValue::array();
    // Each certificate is turned into text and parsed again to become a JsonValue of the
    // announcement.
    for (const auto& cert : config().get_grid_manager_certificates())
      certs.push_back(JsonValue::parse(cert.dump()));
    ann["grid-manager-certificates"] = std::move(certs);
  }

  for (const auto& ic : introducer_clients_) ic->publish("storage", ann, node_private_key());
  // The move has to come after the loop, because every introducer client is given the same ann.
  storage_announcement_ = std::move(ann);
}

// --- building a client node ------------------------------------------------------------

asio::awaitable<std::shared_ptr<Client>> create_client(std::string basedir,
                                                       platform::clock::Clock& clock,
                                                       std::function<void()> stop_event_loop,
                                                       const StoragePluginRegistry& plugins) {
  // The directory has to be made before the configuration is read from it. The clock and the
  // plug-in registry are held by reference across the await, so the caller must keep both alive
  // until the result arrives.
  create_node_dir(basedir, CLIENT_PRIVATE_README);
  Config config = read_client_config(basedir);
  co_return co_await create_client_from_config(std::move(config), clock, std::move(stop_event_loop),
                                               plugins);
}

namespace {

// A client node made, with what create_client_from_config adds to it after
// the storage step.
struct Assembly {
  std::shared_ptr<Client> client;
  std::shared_ptr<util::i2p_provider::Provider> i2p;
  std::shared_ptr<util::tor_provider::Provider> tor;
  std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients;
  std::shared_ptr<StorageFarmBroker> broker;
  // Keeps the loaded plug-ins and hooks alive across the awaits of the storage step, so that the
  // registry is loaded once per node.
  StoragePluginRegistry::Loaded installed;
};

// The steps up to the node object: providers, connection handlers, main
// tub, introducer clients, broker, the Client itself.
std::unique_ptr<Assembly> assemble_client(const Config& config, platform::clock::Clock& clock,
                                          std::function<void()> stop_event_loop,
                                          const StoragePluginRegistry& plugins) {
  // Each step feeds the next: the providers go into the connection handlers, these into the main
  // tub, the tub into the introducer clients, and those into the broker. The client comes last and
  // takes them all.
  auto a = std::make_unique<Assembly>();
  a->i2p = util::i2p_provider::create(clock, config);
  a->tor = util::tor_provider::create(clock, config);
  auto [default_handlers, handlers] = create_connection_handlers(config, *a->i2p, *a->tor);
  TubOptions tub_options = create_tub_options(config);
  MainTub main_tub =
      create_main_tub(clock, config, tub_options, default_handlers, handlers, *a->i2p, *a->tor);

  a->introducer_clients = introducer::create_introducer_clients(config, main_tub.tub, clock);
  // Loading the registry registers every installed plug-in's hook.
  a->installed = plugins.load();
  // A vector of derived pointers does not convert to a vector of interface pointers, so a second
  // one is built by converting each element. Both refer to the same objects.
  std::vector<std::shared_ptr<introducer::IIntroducerClient>> clients(a->introducer_clients.begin(),
                                                                      a->introducer_clients.end());
  a->broker = create_storage_farm_broker(config, default_handlers, handlers, tub_options, clients,
                                         a->tor, clock, a->installed.plugins);
  // The providers, introducer clients and broker are passed as copies of shared pointers, because
  // create_client_from_config still has to attach them to the client. The main tub is moved, as
  // nothing here needs it afterwards.
  a->client = Client::create(clock, config, std::move(main_tub), a->i2p, a->tor,
                             a->introducer_clients, a->broker, std::move(stop_event_loop));
  return a;
}

// The installed plug-ins named by [storage]plugins, in name order;
// UnknownConfigError for names that none has.
std::vector<std::pair<std::string, std::shared_ptr<IFoolscapStoragePlugin>>> server_plugins(
    const Config& config, const std::vector<std::shared_ptr<IFoolscapStoragePlugin>>& installed) {
  // The map gives the name order and folds repeats: "b,a,b" yields a and b once each. Without
  // this, a repeated name would start two servers for one plug-in.
  std::map<std::string, std::shared_ptr<IFoolscapStoragePlugin>> chosen;
  std::vector<std::string> unknown;
  for (const std::string& name : storage_plugin_names(config)) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const auto& p) { return p->name() == name; });
    if (it == installed.end()) {
      // Unknown names are collected instead of throwing at the first, so one error message lists
      // them all.
      unknown.push_back(name);
    } else {
      chosen[name] = *it;
    }
  }
  if (!unknown.empty())
    throw util::UnknownConfigError(fmt::format(
        "Storage plugins {} are enabled but not known on this system.", quoted_set(unknown)));
  return {chosen.begin(), chosen.end()};
}

// A section's keys and values (none when it is missing).
std::map<std::string, std::string> plugin_section(const Config& config, const std::string& name) {
  std::map<std::string, std::string> section;
  for (const auto& [k, v] : config.items(name, {})) section[k] = v;
  return section;
}

// A plug-in's server with "name" added to a copy of its announcement.
std::shared_ptr<IAnnounceableStorageServer> named_server(const IAnnounceableStorageServer& server,
                                                         const std::string& name) {
  // The name set here replaces any name the plug-in put in its announcement, so init_storage sees
  // the configured one. The storage object itself is shared, not copied.
  JsonValue ann = server.announcement();
  ann["name"] = name;
  return std::make_shared<AnnounceableStorageServer>(std::move(ann), server.storage_server());
}

}  // namespace

asio::awaitable<std::shared_ptr<Client>> create_client_from_config(
    Config config, platform::clock::Clock& clock, std::function<void()> stop_event_loop,
    const StoragePluginRegistry& plugins) {
  // Held on the heap: this compiler misjudges the allocation of large
  // coroutine frames.
  std::unique_ptr<Assembly> a = assemble_client(config, clock, std::move(stop_event_loop), plugins);
  std::shared_ptr<Client> client = a->client;

  // The server sides of the configured plug-ins, in name order.
  std::vector<std::pair<std::string, std::shared_ptr<IFoolscapStoragePlugin>>> chosen =
      server_plugins(config, a->installed.plugins);
  // Plug-ins may keep the callback for longer than this coroutine runs, so it holds the client
  // weakly and throws if asked after the client is gone.
  std::weak_ptr<Client> weak = client;
  std::function<std::shared_ptr<storage::StorageServer>()> get_storage = [weak] {
    auto c = weak.lock();
    if (!c) throw RuntimeError("the client node is gone");
    return c->get_anonymous_storage_server();
  };
  std::vector<std::shared_ptr<IAnnounceableStorageServer>> servers;
  // The plug-ins are asked strictly one after another, so their order in the announcement is the
  // name order and does not depend on which answers first. An exception from one ends the whole
  // creation before anything is published.
  for (size_t i = 0; i < chosen.size(); ++i) {
    std::map<std::string, std::string> section =
        plugin_section(config, "storageserver.plugins." + chosen[i].first);
    asio::awaitable<std::shared_ptr<IAnnounceableStorageServer>> asking =
        chosen[i].second->get_storage_server(std::move(section), get_storage);
    // asio::awaitable can be moved but not copied, so the named local has to be moved into the
    // await and is spent afterwards.
    std::shared_ptr<IAnnounceableStorageServer> server = co_await std::move(asking);
    servers.push_back(named_server(*server, chosen[i].first));
  }

  // Every plug-in server must be ready by now, since this call publishes the announcement. The
  // hooks run after it and can therefore rely on the storage step being done.
  client->init_storage(servers);
  for (const auto& hook : a->installed.after_storage_hooks) hook(*client);

  // These parts become child services so that they start and stop with the client. Nothing here
  // starts the client itself; that is left to the caller.
  a->i2p->set_service_parent(*client);
  a->tor->set_service_parent(*client);
  for (const auto& ic : a->introducer_clients) ic->set_service_parent(*client);
  a->broker->set_service_parent(*client);
  co_return client;
}

}  // namespace orvanta
