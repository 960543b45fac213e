// In-memory stand-ins for what a directory is built on, for tests only: a
// store of file contents, mutable files whose modify retries like the real
// one and can be made to collide with another writer (their other
// operations are the shared stub's), immutable files, nodes a node maker and
// an uploader over the store.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvanta/dirnode.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/testing/node_stubs.h"
#include "orvanta/unknown.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::dirnode_testing {

using boost::asio::awaitable;

// One Store is shared through a shared_ptr by the node maker and the files it makes, so nodes
// built separately from one capability see the same bytes. A mutable file's contents are replaced
// in place under its storage index. The counters only ever go up, except `downloading`, so a test
// compares them before and after an operation.
struct Store {
  std::map<StorageIndex, Bytes> contents;
  int downloads = 0;
  int publishes = 0;
  int checks = 0;
  // With `slow_downloads` every download takes a turn of the loop, so that
  // downloads started together overlap; the most seen at once.
  bool slow_downloads = false;
  // Downloads now waiting for their turn. Two started together raise this to 1 and then 2, leaving
  // `most_downloading` at 2 after both finish; run one after the other they leave it at 1. Both
  // stay 0 unless `slow_downloads` is set.
  int downloading = 0;
  int most_downloading = 0;
  // Called once, at the next publish, with the stored contents and the
  // contents being published: it plays another writer (or a lost answer),
  // after which the publish fails as uncoordinated and modify tries again.
  std::function<void(Bytes& stored, const Bytes& ours)> collide;
};

// What every fake node answers alike.
template <class Base>
class FakeFile : public Base, public ICheckable {
 public:
  FakeFile(std::shared_ptr<Store> store, URIPtr cap)
      : store_(std::move(store)), cap_(std::move(cap)) {}

  URIPtr get_cap() const override { return cap_; }
  URIPtr get_readcap() const override { return cap_->get_readonly(); }
  URIPtr get_repair_cap() const override { return cap_->get_verify_cap(); }
  URIPtr get_verify_cap() const override { return cap_->get_verify_cap(); }
  std::optional<Bytes> get_uri() const override { return cap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override {
    // A read-only capability has no write form, so callers get nothing here rather than the
    // read-only string.
    if (cap_->is_readonly()) return std::nullopt;
    return cap_->to_string();
  }
  std::optional<Bytes> get_readonly_uri() const override {
    return cap_->get_readonly()->to_string();
  }
  std::optional<StorageIndex> get_storage_index() const override {
    return cap_->get_storage_index();
  }
  bool is_readonly() const override { return cap_->is_readonly(); }
  bool is_mutable() const override { return cap_->is_mutable(); }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return !cap_->is_mutable(); }
  void raise_error() const override {}
  awaitable<std::optional<uint64_t>> get_current_size() override { co_return known_size(); }
  awaitable<ReadablePtr> get_best_readable_version() override { co_return nullptr; }
  awaitable<Bytes> download_best_version() override {
    ++store_->downloads;
    if (store_->slow_downloads) {
      auto store = store_;
      // The count goes up before the wait and comes down after it, so a second download that
      // starts in between sees the first one.
      store->most_downloading = std::max(store->most_downloading, ++store->downloading);
      co_await util::later_turn();
      --store->downloading;
    }
    // Throws std::out_of_range if nothing was stored under this index. Building a node does not
    // check for that, so a missing entry first shows up here or in modify.
    co_return store_->contents.at(*cap_->get_storage_index());
  }
  awaitable<std::optional<uint64_t>> get_size_of_best_version() override { co_return known_size(); }
  awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr, bool, bool) override {
    // Checks are only counted. The result is null, so callers under test must not look inside it.
    ++store_->checks;
    co_return nullptr;
  }
  awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(MonitorPtr, bool,
                                                                      bool) override {
    ++store_->checks;
    co_return nullptr;
  }

 protected:
  std::optional<uint64_t> known_size() const {
    // The virtual call lands in the derived class: an immutable file gives the size in its
    // capability, a mutable one gives nothing.
    return static_cast<const IFilesystemNode*>(this)->get_size();
  }

  std::shared_ptr<Store> store_;
  URIPtr cap_;
};

class FakeImmutableFile final : public FakeFile<IImmutableFileNode> {
 public:
  using FakeFile::FakeFile;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<StorageIndex> get_storage_index() const override {
    return cap_->get_storage_index();
  }
  std::optional<uint64_t> get_size() const override {
    // Needs a CHK capability, the one kind for which file_node builds this class. The size comes
    // from the capability, so asking for it touches neither the store nor its counters.
    return std::dynamic_pointer_cast<const CHKFileURI>(cap_)->size;
  }
  awaitable<Bytes> download_to_data() override { co_return co_await download_best_version(); }
  awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t, std::optional<uint64_t>) override {
    co_return consumer;
  }
};

class FakeMutableFile : public FakeFile<testing::MutableFileStub> {
 public:
  using FakeFile::FakeFile;
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  // Four attempts, as the real loop makes.
  awaitable<void> modify(Modifier modifier, Backoff) override {
    // The reference stays good across attempts because inserting into a std::map does not move its
    // other entries.
    Bytes& stored = store_->contents.at(*cap_->get_storage_index());
    for (int attempt = 0; attempt < 4; ++attempt) {
      ++store_->downloads;
      // Each attempt starts from a fresh copy, so it sees whatever `collide` left behind. With one
      // collision, a change that is then stored costs two downloads and two publishes.
      Bytes old = stored;
      std::optional<Bytes> next = modifier(old, nullptr, attempt == 0);
      // No result, or the same bytes, means nothing to write: the call succeeds without a publish.
      // This also ends a retry after a lost answer, when `collide` stored our contents and the
      // modifier finds nothing left to change.
      if (!next || *next == old) co_return;
      ++store_->publishes;
      if (store_->collide) {
        // The hook is taken out and cleared before it runs, so it fires once, yet it may install a
        // new one for the next attempt. Clearing it after the call would erase that one.
        auto collide = std::move(store_->collide);
        store_->collide = nullptr;
        collide(stored, *next);
        continue;
      }
      stored = *next;
      co_return;
    }
    // Reached only when all four attempts collide, which takes a hook that puts itself back each
    // time. By then four downloads and four publishes are counted.
    throw mutable_::UncoordinatedWriteError();
  }
  std::optional<WriteKey> get_writekey() const override {
    if (auto w = std::dynamic_pointer_cast<const WriteableSSKFileURI>(cap_)) return w->writekey;
    if (auto w = std::dynamic_pointer_cast<const WriteableMDMFFileURI>(cap_)) return w->writekey;
    return std::nullopt;
  }
  int get_version() const override {
    // Both the writeable and the read-only MDMF capability give 1; any other capability gives 0.
    // These are the same numbers new_mutable_file takes.
    return std::dynamic_pointer_cast<const WriteableMDMFFileURI>(cap_) ||
                   std::dynamic_pointer_cast<const ReadonlyMDMFFileURI>(cap_)
               ? 1
               : 0;
  }
};

class FakeUploader;

// Picks a node class from the type of a capability and keeps no cache: asking twice for one
// capability gives two nodes that share contents through the store. The clock is held by reference
// and must outlive the maker.
class FakeNodeMaker final : public INodeMaker {
 public:
  FakeNodeMaker(std::shared_ptr<Store> store, std::shared_ptr<IUploader> uploader,
                platform::clock::Clock& clock)
      : store_(std::move(store)), uploader_(std::move(uploader)), clock_(clock) {}

  NodePtr create_from_cap(std::optional<Bytes> writecap,
                          std::optional<Bytes> readcap = std::nullopt, bool deep_immutable = false,
                          std::string name = std::string(UNKNOWN_CHILD_NAME)) override {
    // An empty string counts as no capability, so an empty writecap does not hide a usable readcap
    // in the choice below.
    if (writecap && writecap->empty()) writecap.reset();
    if (readcap && readcap->empty()) readcap.reset();
    Bytes cap = writecap ? *writecap : readcap.value_or(Bytes());
    URIPtr u = from_string(cap, deep_immutable, name);
    if (std::dynamic_pointer_cast<const UnknownURI>(u))
      return std::make_shared<UnknownNode>(writecap, readcap, deep_immutable, name);
    // A directory is a file with a directory node around it, so the inner file capability is taken
    // out and its node built first.
    if (auto dir = std::dynamic_pointer_cast<const IDirnodeURI>(u))
      return directory(file_node(dir->get_filenode_cap()));
    return file_node(u);
  }

  std::shared_ptr<IFileNode> file_node(const URIPtr& u) {
    if (auto lit = std::dynamic_pointer_cast<const LiteralFileURI>(u))
      return std::make_shared<immutable::LiteralFileNode>(lit);
    if (std::dynamic_pointer_cast<const CHKFileURI>(u))
      return std::make_shared<FakeImmutableFile>(store_, u);
    // Whatever is neither literal nor CHK ends up here, so a new immutable kind of capability
    // needs its own case above.
    return std::make_shared<FakeMutableFile>(store_, u);
  }

  std::shared_ptr<DirectoryNode> directory(std::shared_ptr<IFileNode> file) {
    return std::make_shared<DirectoryNode>(std::move(file), *this, uploader_, clock_);
  }

  // A new mutable file holding `contents`, of the given format.
  std::shared_ptr<FakeMutableFile> new_mutable_file(Bytes contents, int version = 0) {
    // The counter feeds the hash, so files from one maker get different keys, and the same ones on
    // every run. A second maker on the same store would start again from 1 and overwrite the first
    // maker's files.
    ++made_;
    WriteKey writekey(util::tagged_hash("test writekey"_b, to_bytes(std::to_string(made_)), 16));
    Fingerprint fingerprint(util::tagged_hash("test fingerprint"_b, writekey.view()));
    URIPtr cap;
    if (version == 1)
      cap = std::make_shared<WriteableMDMFFileURI>(writekey, fingerprint);
    else
      cap = std::make_shared<WriteableSSKFileURI>(writekey, fingerprint);
    store_->contents[*cap->get_storage_index()] = std::move(contents);
    return std::make_shared<FakeMutableFile>(store_, cap);
  }

  // A CHK capability for `contents`, stored.
  URIPtr put_immutable(Bytes contents) {
    // The key comes from the contents, so storing equal bytes twice gives the same capability and
    // one entry.
    ReadKey key(util::tagged_hash("test key"_b, contents, 16));
    auto cap = std::make_shared<CHKFileURI>(key, util::tagged_hash("ueb"_b, contents), 3, 10,
                                            contents.size());
    // The move comes last because the key, the hash and the size above are all read from
    // `contents`.
    store_->contents[cap->storage_index()] = std::move(contents);
    return cap;
  }

  awaitable<MutableFileNodePtr> create_mutable_file(std::shared_ptr<IMutableUploadable>,
                                                    std::optional<int> version,
                                                    std::optional<crypto::rsa::KeyPair>) override {
    co_return new_mutable_file(Bytes(), version.value_or(0));
  }
  awaitable<DirectoryNodePtr> create_new_mutable_directory(Children initial_children,
                                                           std::optional<int> version) override {
    // The file is made empty first because packing the children needs its write key. The packed
    // bytes then go straight into the store, so no publish is counted.
    auto file = new_mutable_file(Bytes(), version.value_or(0));
    store_->contents[*file->get_storage_index()] =
        pack_children(initial_children, file->get_writekey());
    co_return directory(file);
  }
  awaitable<DirectoryNodePtr> create_immutable_directory(Children children,
                                                         std::optional<Bytes>) override {
    // Packed without a write key, as an immutable file has none. Even a tiny directory gets a CHK
    // capability here, never a literal one.
    URIPtr cap = put_immutable(pack_children(children, std::nullopt, true));
    co_return directory(file_node(cap));
  }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<IUploader> uploader_;
  platform::clock::Clock& clock_;
  int made_ = 0;
};

// Uploads into the store: small files become literal capabilities.
class FakeUploader final : public IUploader {
 public:
  // Not owned, and set after construction because the maker itself needs the uploader. It must be
  // set before an upload of more than 55 bytes.
  FakeNodeMaker* maker = nullptr;
  std::shared_ptr<IUploadable> last;  // the last uploadable given

  awaitable<std::shared_ptr<IUploadResults>> upload(std::shared_ptr<IUploadable> u) override {
    last = u;
    uint64_t size = co_await u->get_size();
    Bytes data;
    for (const Bytes& piece : co_await u->read(size)) data += piece;
    u->close();
    auto r = std::make_shared<immutable::UploadResults>();
    // 55 bytes or fewer, including none, travel inside the capability and leave the store alone;
    // 56 bytes go through put_immutable.
    if (data.size() <= 55)
      r->uri = LiteralFileURI(data).to_string();
    else
      r->uri = maker->put_immutable(data)->to_string();
    co_return r;
  }
};

// A store, node maker and uploader on a test loop.
struct Fixture {
  // Members are built in this order, and `maker` uses the three before it, so it must stay last.
  util::testing::Loop loop;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  FakeNodeMaker maker{store, uploader, loop.clock};

  // Closes the circle between uploader and maker. The uploader keeps this address, so the fixture
  // must stay where it was built.
  Fixture() { uploader->maker = &maker; }

  std::shared_ptr<DirectoryNode> new_directory(int version = 0) {
    return maker.directory(maker.new_mutable_file(Bytes(), version));
  }

  // Runs `op` to its end and gives its value, or throws its failure.
  template <typename T>
  T run(awaitable<T> op) {
    auto out = loop.spawn(std::move(op));
    // An operation still waiting on something has neither value nor error, so it is reported here
    // before either is read.
    if (!out->done) throw AssertionError("operation did not finish");
    if (out->error) std::rethrow_exception(out->error);
    // A void operation has no value to move out, so this line is compiled only for other types.
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
  }
};

}  // namespace orvanta::dirnode_testing
