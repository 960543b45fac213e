/*
 * Runs one storage client node inside the test's own process and gives tests plain blocking calls
 * on it. The constructor takes the node directory's pidfile, starts a thread that runs a private
 * event loop, builds and starts the node there, and waits for enough servers. The operations wrap
 * their work as a coroutine on the node and pass it to call<T>, which hands the result back to the
 * calling thread. Capabilities cross this boundary as text; the helpers at the top turn them into
 * nodes and check their kind. stop() undoes the constructor's steps in an order that matters, and
 * the destructor calls it too.
 */
#include "grid/grid_client.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "orvanta/client.h"
#include "orvanta/consumer.h"
#include "orvanta/deep_stats.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/monitor.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/repairer.h"
#include "orvanta/scripts/run_command.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/pid.h"
#include "platform/clock/clock.h"

namespace orvanta::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The node of a file capability, made by the client's node maker.
NodePtr file_node(Client& client, const std::string& cap) {
  // Directory capabilities pass here as well, since directory_node() builds on this function; only
  // a capability the node maker reports as unknown is refused.
  NodePtr node = client.create_node_from_uri(to_bytes(cap));
  if (node->is_unknown()) throw std::invalid_argument("not a file capability: " + cap);
  return node;
}

// The reference points into the node, so the caller has to hold the NodePtr for as long as it uses
// the result. check() and repair() keep theirs in a local of the coroutine for this reason.
ICheckable& checkable(const NodePtr& node) {
  auto* c = dynamic_cast<ICheckable*>(node.get());
  if (c == nullptr) throw std::invalid_argument("this node cannot be checked");
  return *c;
}

// The node of a mutable file's capability.
std::shared_ptr<mutable_::MutableFileNode> writeable_node(Client& client, const std::string& cap) {
  // The cast tests the type of the node only; whether the capability grants writing is not tested
  // here.
  auto node = std::dynamic_pointer_cast<mutable_::MutableFileNode>(file_node(client, cap));
  if (!node) throw std::invalid_argument("not a mutable file's capability: " + cap);
  return node;
}

DirectoryNodePtr directory_node(Client& client, const std::string& cap) {
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(file_node(client, cap));
  if (!dir) throw std::invalid_argument("not a directory capability: " + cap);
  return dir;
}

// A node without a URI gives an empty string rather than an error.
std::string cap_of(const NodePtr& node) { return to_text(node->get_uri().value_or(Bytes())); }

// The result a deep walk's monitor finishes with.
asio::awaitable<JsonValue> walk_result(std::shared_ptr<Monitor> monitor) {
  const std::any result = co_await monitor->when_done();
  // walk_json() returns a pointer, so result stays a named local until the JSON has been copied
  // out. A null pointer means that the walk finished with something other than JSON.
  const JsonValue* json = walk_json(result);
  if (!json) throw std::bad_any_cast();
  co_return *json;
}

// The uploadable is taken by value, so the coroutine shares its ownership until the upload ends,
// even when the caller passed a temporary.
asio::awaitable<std::string> upload_on_loop(Client& client,
                                            std::shared_ptr<immutable::FileHandle> uploadable) {
  std::shared_ptr<IUploadResults> results = co_await client.upload(uploadable);
  co_return to_text(results->get_uri());
}

}  // namespace

GridClient::GridClient(fs::path node_dir, std::optional<int> servers, double timeout)
    : dir_(fs::absolute(std::move(node_dir))), timeout_(timeout) {
  // The flag is set only once the check has returned. If it throws, no thread has been started and
  // the pidfile is left alone.
  util::check_pid_process(scripts::get_pidfile(dir_.string()));
  pidfile_taken_ = true;
  // Without this work guard io_.run() would return as soon as the loop had nothing to do, possibly
  // before the first coroutine is spawned. stop() drops it to let the thread end.
  work_.emplace(io_.get_executor());
  clock_ = std::make_unique<platform::clock::RealClock>(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
  // The destructor does not run for an object whose constructor throws, and destroying a joinable
  // std::thread terminates the process. The loop thread is therefore joined through stop() before
  // the exception goes on.
  try {
    auto build = [](std::string basedir,
                    platform::clock::RealClock& clock) -> asio::awaitable<std::shared_ptr<Client>> {
      // The node is built and started as `quarn run` does; a stop that the
      // node asks for itself (its exit trigger) ends nothing here.
      std::shared_ptr<Client> node = co_await create_client(std::move(basedir), clock, [] {});
      node->start_service();
      co_return node;
    };
    // get() blocks this thread, not the loop, and rethrows what create_client() or start_service()
    // threw. In that case node_ stays null, which stop() allows for.
    node_ = asio::co_spawn(io_, build(dir_.string(), *clock_), asio::use_future).get();
    // An explicit 0 waits for no servers; only a missing value falls back to the node's own
    // "happy" setting.
    wait_for_servers(servers ? *servers : node_->get_encoding_parameters().happy);
  } catch (...) {
    stop();
    throw;
  }
}

GridClient::~GridClient() {
  // An exception that left a destructor would terminate the process, so it is dropped here. A test
  // that wants to see a shutdown failure calls stop() itself.
  try {
    stop();
  } catch (...) {
  }
}

// May be called again after it has succeeded: the thread is then no longer joinable, the pointers
// are null and the pidfile flag is false, so nothing is done twice.
void GridClient::stop() {
  if (thread_.joinable()) {
    if (node_) {
      // The service is stopped while the loop still runs, because its coroutine needs the loop to
      // make progress.
      call<void>([](Client& node) { return node.stop_service(); });
    }
    // With the guard gone, run() returns once the remaining work is finished, and only then does
    // join() return.
    work_.reset();
    thread_.join();
  }
  // The node goes after its loop: what the loop still held of it is gone.
  node_.reset();
  // The node was created with a reference to this clock, so the clock has to outlive it.
  clock_.reset();
  if (pidfile_taken_) {
    // Cleared before the cleanup, so that a cleanup that throws is not tried again by the
    // destructor.
    pidfile_taken_ = false;
    util::cleanup_pidfile(scripts::get_pidfile(dir_.string()));
  }
}

int GridClient::connected_servers() {
  return call<int>([](Client& node) -> asio::awaitable<int> {
    co_return static_cast<int>(node.get_storage_broker()->get_connected_servers().size());
  });
}

void GridClient::wait_for_servers(int n) {
  auto wait = [](Client& node, int n, double timeout) -> asio::awaitable<bool> {
    // The limit is kept in whole milliseconds: a timeout of 0.25 becomes 250 ms. The steady clock
    // keeps it unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
    // The count is looked at before the deadline, so servers that are already connected satisfy
    // even a timeout of 0. The wait can overrun the deadline by about one sleep of 50 ms.
    while (static_cast<int>(node.get_storage_broker()->get_connected_servers().size()) < n) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      // Awaiting the sleep suspends only this coroutine; a blocking sleep would hold up the loop
      // that has to make the connections.
      co_await node.clock().sleep(0.05);
    }
    co_return true;
  };
  double timeout = timeout_;
  if (!call<bool>([&](Client& node) { return wait(node, n, timeout); }))
    throw std::runtime_error(dir_.string() + ": the client does not see " + std::to_string(n) +
                             " servers");
}

std::string GridClient::upload(Bytes data, bool convergent) {
  return call<std::string>([&](Client& node) {
    // Stays empty unless convergent is set, so the uploadable then carries no convergence value.
    std::optional<Bytes> convergence;
    if (convergent) convergence = node.convergence();
    return upload_on_loop(node, std::make_shared<immutable::Data>(std::move(data), convergence));
  });
}

std::string GridClient::upload_file(const fs::path& file, bool convergent) {
  // The stream is shared with the FileHandle and so stays open through the upload. A file that
  // cannot be opened is reported before the node is involved.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) throw std::runtime_error("cannot open " + file.string());
  return call<std::string>([&](Client& node) {
    std::optional<Bytes> convergence;
    if (convergent) convergence = node.convergence();
    return upload_on_loop(node, std::make_shared<immutable::FileHandle>(in, convergence));
  });
}

Bytes GridClient::download(const std::string& cap, uint64_t offset, std::optional<uint64_t> size) {
  // The coroutine takes its arguments by value and captures nothing, so its frame owns all it
  // needs apart from the node.
  auto read = [](Client& node, std::string cap, uint64_t offset,
                 std::optional<uint64_t> size) -> asio::awaitable<Bytes> {
    auto file = std::dynamic_pointer_cast<IFileNode>(file_node(node, cap));
    if (!file) throw std::invalid_argument("not a file's read capability: " + cap);
    ReadablePtr version = co_await file->get_best_readable_version();
    auto consumer = std::make_shared<MemoryConsumer>();
    co_await version->read(consumer, offset, size);
    // The bytes are taken only after read() has completed; before that the consumer may hold just
    // a part of them.
    co_return consumer->take();
  };
  return call<Bytes>([&](Client& node) { return read(node, cap, offset, size); });
}

std::shared_ptr<ICheckResults> GridClient::check(const std::string& cap, bool verify,
                                                 bool add_lease) {
  auto run = [](Client& node, std::string cap, bool verify,
                bool add_lease) -> asio::awaitable<std::shared_ptr<ICheckResults>> {
    NodePtr file = file_node(node, cap);
    co_return co_await checkable(file).check(std::make_shared<Monitor>(), verify, add_lease);
  };
  return call<std::shared_ptr<ICheckResults>>(
      [&](Client& node) { return run(node, cap, verify, add_lease); });
}

// Checks first and repairs only when needed: for a healthy file the results say that no repair was
// attempted, as the second repair in GridCheck shows.
std::shared_ptr<ICheckAndRepairResults> GridClient::repair(const std::string& cap, bool verify,
                                                           bool add_lease) {
  auto run = [](Client& node, std::string cap, bool verify,
                bool add_lease) -> asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> {
    NodePtr file = file_node(node, cap);
    co_return co_await checkable(file).check_and_repair(std::make_shared<Monitor>(), verify,
                                                        add_lease);
  };
  return call<std::shared_ptr<ICheckAndRepairResults>>(
      [&](Client& node) { return run(node, cap, verify, add_lease); });
}

std::string GridClient::create_mutable(Bytes data, int format,
                                       std::optional<crypto::rsa::KeyPair> keypair) {
  auto run = [](Client& node, Bytes data, int format,
                std::optional<crypto::rsa::KeyPair> keypair) -> asio::awaitable<std::string> {
    MutableFileNodePtr file = co_await node.create_mutable_file(
        std::make_shared<mutable_::MutableData>(std::move(data)), format, std::move(keypair));
    co_return to_text(*file->get_uri());
  };
  return call<std::string>(
      [&](Client& node) { return run(node, std::move(data), format, std::move(keypair)); });
}

void GridClient::overwrite(const std::string& cap, Bytes data) {
  auto run = [](Client& node, std::string cap, Bytes data) -> asio::awaitable<void> {
    // The temporary node pointer lives to the end of the full expression, so the node is held
    // until the awaited overwrite is done.
    co_await writeable_node(node, cap)->overwrite(
        std::make_shared<mutable_::MutableData>(std::move(data)));
  };
  call<void>([&](Client& node) { return run(node, cap, std::move(data)); });
}

void GridClient::modify(const std::string& cap, Modifier modifier) {
  auto run = [](Client& node, std::string cap, Modifier modifier) -> asio::awaitable<void> {
    co_await writeable_node(node, cap)->modify(std::move(modifier));
  };
  call<void>([&](Client& node) { return run(node, cap, std::move(modifier)); });
}

void GridClient::update(const std::string& cap, Bytes data, uint64_t offset) {
  auto run = [](Client& node, std::string cap, Bytes data,
                uint64_t offset) -> asio::awaitable<void> {
    // Unlike overwrite(), this writes at an offset within the best version, which has to be
    // fetched from the node first.
    auto version = co_await writeable_node(node, cap)->get_best_mutable_version();
    auto writeable = std::dynamic_pointer_cast<IWriteable>(version);
    co_await writeable->update(std::make_shared<mutable_::MutableData>(std::move(data)), offset);
  };
  call<void>([&](Client& node) { return run(node, cap, std::move(data), offset); });
}

// Takes the results of an earlier check() of the same file. A repair that ran but did not succeed
// returns false; a capability of the wrong kind throws.
bool GridClient::repair_mutable(const std::string& cap,
                                std::shared_ptr<ICheckResults> check_results, bool force) {
  auto run = [](Client& node, std::string cap, std::shared_ptr<ICheckResults> results,
                bool force) -> asio::awaitable<bool> {
    auto repaired = co_await writeable_node(node, cap)->repair(std::move(results), force);
    co_return repaired->get_successful();
  };
  return call<bool>([&](Client& node) { return run(node, cap, std::move(check_results), force); });
}

std::string GridClient::create_directory(std::optional<int> format) {
  // This lambda is itself the coroutine, so its captures live in the lambda object and not in the
  // coroutine frame. It relies on call() not returning before the coroutine has ended.
  return call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
    co_return cap_of(co_await node.create_dirnode({}, format));
  });
}

std::string GridClient::create_immutable_directory(
    const std::map<std::string, std::string>& children) {
  return call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
    Children nodes;
    // Every child is turned into a node, with empty metadata, before the directory is created, so
    // one unknown capability fails the call with no directory made.
    for (const auto& [name, cap] : children)
      nodes.emplace(name, std::make_pair(file_node(node, cap), Metadata::object()));
    co_return cap_of(co_await node.create_immutable_dirnode(std::move(nodes)));
  });
}

std::map<std::string, std::string> GridClient::list(const std::string& dircap) {
  using Listing = std::map<std::string, std::string>;
  return call<Listing>([&](Client& node) -> asio::awaitable<Listing> {
    Listing out;
    // Each child is a pair with its node first; only the node's capability is kept.
    for (const auto& [name, child] : co_await directory_node(node, dircap)->list())
      out.emplace(name, cap_of(child.first));
    co_return out;
  });
}

std::string GridClient::get_child(const std::string& dircap, const std::string& path) {
  return call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
    co_return cap_of(co_await directory_node(node, dircap)->get_child_at_path(path));
  });
}

Metadata GridClient::get_metadata(const std::string& dircap, const std::string& path) {
  return call<Metadata>([&](Client& node) -> asio::awaitable<Metadata> {
    auto found = co_await directory_node(node, dircap)->get_child_and_metadata_at_path(path);
    co_return found.second;
  });
}

void GridClient::set_uri(const std::string& dircap, const std::string& name,
                         const std::string& childcap, Overwrite overwrite) {
  call<void>([&](Client& node) -> asio::awaitable<void> {
    // The child capability is passed on as bytes without going through file_node(), so the check
    // for unknown capabilities covers the directory only.
    co_await directory_node(node, dircap)
        ->set_uri(name, to_bytes(childcap), std::nullopt, std::nullopt, overwrite);
  });
}

std::string GridClient::add_file(const std::string& dircap, const std::string& name, Bytes data,
                                 Overwrite overwrite) {
  return call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
    // Uses the node's convergence value in every case, where upload() leaves that choice to the
    // caller.
    auto uploadable = std::make_shared<immutable::Data>(std::move(data), node.convergence());
    co_return cap_of(co_await directory_node(node, dircap)
                         ->add_file(name, std::move(uploadable), std::nullopt, overwrite));
  });
}

std::string GridClient::mkdir(const std::string& dircap, const std::string& name,
                              std::optional<int> format) {
  return call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
    co_return cap_of(
        co_await directory_node(node, dircap)->create_subdirectory(name, {}, true, true, format));
  });
}

std::optional<std::string> GridClient::unlink(const std::string& dircap, const std::string& name) {
  using Removed = std::optional<std::string>;
  return call<Removed>([&](Client& node) -> asio::awaitable<Removed> {
    NodePtr removed = co_await directory_node(node, dircap)->delete_(name);
    // No value means that delete_() returned no node; otherwise the caller gets the capability of
    // the child that was unlinked.
    co_return removed ? Removed(cap_of(removed)) : std::nullopt;
  });
}

JsonValue GridClient::deep_stats(const std::string& dircap) {
  // Starting the walk yields a monitor, and walk_result() then waits on it, so the caller gets the
  // finished statistics rather than a walk in progress.
  return call<JsonValue>(
      [&](Client& node) { return walk_result(directory_node(node, dircap)->start_deep_stats()); });
}

JsonValue GridClient::manifest(const std::string& dircap) {
  return call<JsonValue>(
      [&](Client& node) { return walk_result(directory_node(node, dircap)->build_manifest()); });
}

}  // namespace orvanta::testing
