/*
 * Runs a NodeMaker against a test grid of ten servers and checks which node class each capability
 * string gives, when two calls share one node, and what the blacklist and the creation calls do to
 * the result. The fixture holds the grid, the secrets and sample capabilities; makers built in one
 * test share the grid's servers, but each has its own node cache. Creation calls are coroutines,
 * so they are spawned on the grid's loop, which the test then turns until their outcome is in.
 * Tests of the cache hold nodes on purpose, since an entry lives only as long as its node.
 */
#include "orvanta/nodemaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "orvanta/blacklist.h"
#include "orvanta/dirnode.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage_schema.h"
#include "orvanta/testing/grid.h"
#include "orvanta/unknown.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using orvanta::testing::TestGrid;

// What a node is, in a few words: its class, and for an unknown node its
// error and slots.
std::string kind_of(const NodePtr& n) {
  if (dynamic_cast<immutable::LiteralFileNode*>(n.get())) return "literal";
  if (dynamic_cast<immutable::ImmutableFileNode*>(n.get())) return "immutable";
  if (dynamic_cast<immutable::CiphertextFileNode*>(n.get())) return "ciphertext";
  if (dynamic_cast<mutable_::MutableFileNode*>(n.get())) return "mutable";
  // Told by the wrapper's own class, so a listed file shows as "prohibited" whatever node is
  // inside.
  if (dynamic_cast<ProhibitedNode*>(n.get())) return "prohibited";
  auto* u = dynamic_cast<UnknownNode*>(n.get());
  if (!u) return "?";
  std::string out = "unknown";
  // An unknown node made with an error throws it here, and the error's class name joins the text;
  // a plain return leads on to the read slot.
  try {
    u->raise_error();
  } catch (const Error& e) {
    return out + " " + e.class_name();
  }
  // Four characters show the prefix given to the read slot: "x-new:abc" comes out as "ro.x", or as
  // "imm." in a deep-immutable context. Without a read slot the text stays "unknown".
  if (auto ro = u->get_readonly_uri()) out += " " + std::string(ro->as_chars().substr(0, 4));
  return out;
}

class NodeMakerTest : public ::testing::Test {
 protected:
  TestGrid grid{{.servers = 10}};
  std::shared_ptr<SecretHolder> secrets =
      std::make_shared<SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c'));
  platform::testing::TempDir dir;
  // No file is there until a test writes one; while it is absent, nodes come unwrapped.
  std::string blacklist_path = (dir / "access.blacklist").string();

  std::unique_ptr<NodeMaker> maker(int format = SDMF_VERSION,
                                   std::shared_ptr<Blacklist> blacklist = nullptr) {
    // The uploader may be null because no test here calls create_immutable_directory, which
    // requires one. The maker keeps a reference to the grid's clock, so it must not outlive the
    // fixture.
    return std::make_unique<NodeMaker>(grid.broker(), secrets, nullptr, nullptr, nullptr,
                                       ClientEncodingParameters{.k = 3, .n = 10}, format,
                                       std::make_shared<KeyGenerator>(), grid.loop.clock,
                                       std::move(blacklist));
  }

  // Runs the loop until the outcome is in, the CPU pool's work included.
  template <typename T>
  std::shared_ptr<util::testing::Outcome<T>> wait(std::shared_ptr<util::testing::Outcome<T>> r) {
    // At most 6000 rounds of 5 ms, some 30 s of sleep. The sleep lets the pool's threads work, and
    // run() then handles what they hand back to the loop. When the rounds run out, the unfinished
    // outcome is returned and nothing is thrown.
    for (int i = 0; i < 6000 && !r->done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      grid.loop.run();
    }
    return r;
  }
  template <typename T>
  std::shared_ptr<util::testing::Outcome<T>> finish(asio::awaitable<T> op) {
    return wait(grid.loop.spawn(std::move(op)));
  }

  static Bytes cap_of(const URIPtr& u) { return u->to_string(); }

  const std::shared_ptr<const CHKFileURI> chk =
      std::make_shared<CHKFileURI>(ReadKey(Bytes(16, 'k')), Bytes(32, 'u'), 3, 10, 1234);
  // Nothing is published under this capability or the next one. Nodes can be made from them all
  // the same, because create_from_cap returns without awaiting any server.
  const URIPtr ssk =
      std::make_shared<WriteableSSKFileURI>(WriteKey(Bytes(16, 'w')), Fingerprint(Bytes(32, 'f')));
  const URIPtr mdmf =
      std::make_shared<WriteableMDMFFileURI>(WriteKey(Bytes(16, 'm')), Fingerprint(Bytes(32, 'g')));
};

TEST_F(NodeMakerTest, KindTableOverEveryCapabilityAndContext) {
  // The slot decides the error when no usable node comes of a string. An SSK capability in a
  // deep-immutable context gives MustBeDeepImmutableError from the read slot but
  // MustNotBeUnknownRWError from the write slot. Verifiers of mutable files are unknown in every
  // column, as node_for has no node for them.
  struct Case {
    std::string what;
    Bytes cap;
    // As write capability, as read capability, as read capability in a
    // deep-immutable context, as write capability there.
    std::string write, read, deep_read, deep_write;
  } cases[] = {
      {"LIT", cap_of(std::make_shared<LiteralFileURI>("hello"_b)), "literal", "literal", "literal",
       "literal"},
      {"CHK", cap_of(chk), "immutable", "immutable", "immutable", "immutable"},
      {"CHK-Verifier", cap_of(chk->get_verify_cap()), "ciphertext", "ciphertext", "ciphertext",
       "ciphertext"},
      {"SSK", cap_of(ssk), "mutable", "mutable", "unknown MustBeDeepImmutableError",
       "unknown MustNotBeUnknownRWError"},
      {"SSK-RO", cap_of(ssk->get_readonly()), "mutable", "mutable",
       "unknown MustBeDeepImmutableError", "unknown MustNotBeUnknownRWError"},
      {"MDMF", cap_of(mdmf), "mutable", "mutable", "unknown MustBeDeepImmutableError",
       "unknown MustNotBeUnknownRWError"},
      {"MDMF-RO", cap_of(mdmf->get_readonly()), "mutable", "mutable",
       "unknown MustBeDeepImmutableError", "unknown MustNotBeUnknownRWError"},
      {"SSK-Verifier", cap_of(ssk->get_verify_cap()), "unknown MustNotBeUnknownRWError",
       "unknown ro.U", "unknown imm.", "unknown MustNotBeUnknownRWError"},
      {"MDMF-Verifier", cap_of(mdmf->get_verify_cap()), "unknown MustNotBeUnknownRWError",
       "unknown ro.U", "unknown imm.", "unknown MustNotBeUnknownRWError"},
      {"new kind", "x-new:abc"_b, "unknown MustNotBeUnknownRWError", "unknown ro.x", "unknown imm.",
       "unknown MustNotBeUnknownRWError"},
      {"malformed", "URI:CHK:garbage"_b, "unknown MustNotBeUnknownRWError", "unknown BadURIError",
       "unknown BadURIError", "unknown MustNotBeUnknownRWError"},
      {"write cap behind ro.", Bytes("ro." + std::string(cap_of(ssk).as_chars())),
       "unknown MustBeReadonlyError", "unknown MustBeReadonlyError",
       "unknown MustBeDeepImmutableError", "unknown MustNotBeUnknownRWError"},
  };
  auto m = maker();
  // The kind of the node of the strings, which the node made from views of
  // them shares, keeping the same strings once the viewed bytes are gone.
  auto made = [&](std::optional<Bytes> w, std::optional<Bytes> r, bool deep = false) {
    // For a mutable capability this node is still held when the views are tried, so the second
    // call finds it in the cache; for other kinds the second call builds its own node.
    NodePtr owned = m->create_from_cap(w, r, deep);
    // Both strings share one heap buffer, write capability first, so a single reset ends the life
    // of all viewed bytes. With "x-new:rw" and "x-new:ro" the read view starts at offset 8;
    // without a write capability it starts at 0.
    auto viewed = std::make_unique<Bytes>(w.value_or(Bytes()) + r.value_or(Bytes()));
    std::optional<BytesView> wv, rv;
    if (w) wv = BytesView(*viewed).substr(0, w->size());
    if (r) rv = BytesView(*viewed).substr(w ? w->size() : 0);
    NodePtr n = m->create_from_cap_views(wv, rv, deep, std::string(UNKNOWN_CHILD_NAME));
    // Freed before the slots are compared: a node that had kept a view instead of a copy would
    // read dead memory below.
    viewed.reset();
    EXPECT_EQ(kind_of(n), kind_of(owned));
    EXPECT_EQ(n->get_write_uri(), owned->get_write_uri());
    EXPECT_EQ(n->get_readonly_uri(), owned->get_readonly_uri());
    return kind_of(owned);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(made(c.cap, std::nullopt), c.write);
    EXPECT_EQ(made(std::nullopt, c.cap), c.read);
    EXPECT_EQ(made(std::nullopt, c.cap, true), c.deep_read);
    EXPECT_EQ(made(c.cap, std::nullopt, true), c.deep_write);
    // Nodes of known kinds must give back exactly the string they came from. Unknown ones are left
    // out, since their slots can carry an added "ro." or "imm.".
    NodePtr n = m->create_from_cap(c.cap);
    if (!n->is_unknown()) {
      EXPECT_EQ(n->get_uri(), c.cap);
    }
  }
  // An empty string counts as an absent one: an empty write slot falls through to the read slot,
  // and two empty slots give an unknown node without an error.
  EXPECT_EQ(made(""_b, ""_b), "unknown");
  EXPECT_EQ(made(""_b, cap_of(chk)), "immutable");
  // The returned kind is not looked at; the call is for the comparisons inside `made`, here with
  // both slots filled.
  made("x-new:rw"_b, "x-new:ro"_b);
}

TEST_F(NodeMakerTest, OneNodePerMutableCapabilityWhileHeld) {
  auto m = maker();
  NodePtr a = m->create_from_cap(cap_of(ssk));
  // This works only because `a` is held: the cache has a weak pointer, which would have expired
  // otherwise.
  EXPECT_EQ(m->create_from_cap(cap_of(ssk)), a);
  EXPECT_EQ(m->create_from_cap(std::nullopt, cap_of(ssk)), a);  // the same string, either slot
  const Bytes in_place = cap_of(ssk);
  // The name takes no part in the lookup: the key is "M" and the capability string, whether the
  // string is owned or viewed.
  EXPECT_EQ(m->create_from_cap_views(std::nullopt, in_place, false, "child"), a);
  // The read-only capability is another string and so another key. It gets a node of its own
  // although both name the same file, which makes two entries.
  NodePtr ro = m->create_from_cap(cap_of(ssk->get_readonly()));
  EXPECT_NE(ro, a);
  EXPECT_TRUE(ro->is_readonly());
  EXPECT_FALSE(a->is_readonly());
  EXPECT_EQ(m->cached_nodes(), 2u);

  std::weak_ptr<IFilesystemNode> gone = a;
  // The last holder goes, so the node's deleter runs: it destroys the node, finds its entry
  // expired and erases it. The count falls from 2 to 1, the entry of `ro`.
  a.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(m->cached_nodes(), 1u);  // the entry went with the node
  NodePtr again = m->create_from_cap(cap_of(ssk));
  EXPECT_EQ(again->get_write_uri(), cap_of(ssk));
  EXPECT_EQ(m->cached_nodes(), 2u);
}

TEST_F(NodeMakerTest, ImmutableAndUnknownNodesAreNeverCached) {
  auto m = maker();
  for (const Bytes& cap : {cap_of(chk), cap_of(chk->get_verify_cap()),
                           cap_of(std::make_shared<LiteralFileURI>("x"_b)), "x-new:abc"_b}) {
    SCOPED_TRACE(to_text(cap));
    // `a` is still held during the second call, so a cache that kept such nodes would return it
    // again.
    NodePtr a = m->create_from_cap(std::nullopt, cap);
    NodePtr b = m->create_from_cap(std::nullopt, cap);
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(m->cached_nodes(), 0u);
}

TEST_F(NodeMakerTest, ListedNodesComeWrappedAtEveryCallCachedOrNot) {
  auto bl = std::make_shared<Blacklist>(blacklist_path);
  auto m = maker(SDMF_VERSION, bl);
  // Made before the list exists, so it comes unwrapped, and held so that the later calls for this
  // string take the cached path.
  NodePtr held = m->create_from_cap(cap_of(ssk));
  const std::string ssk_si = to_text(util::si_b2a(held->get_storage_index()->view()));
  const std::string chk_si = to_text(util::si_b2a(chk->storage_index().view()));
  // Each line is a storage index in base32, a space and the reason, which reason() gives back
  // without the index.
  platform::testing::write_file(blacklist_path,
                                ssk_si + " mutable gone\n" + chk_si + " chk gone\n");

  // The cache is searched before the blacklist is asked, so the new wrapper encloses the very node
  // already held.
  auto listed = std::dynamic_pointer_cast<ProhibitedNode>(m->create_from_cap(cap_of(ssk)));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->wrapped_node(), held);
  EXPECT_EQ(listed->reason(), "mutable gone"_b);
  // The verifier is caught by the line written for the read capability, because both have the same
  // storage index.
  EXPECT_EQ(kind_of(m->create_from_cap(cap_of(chk->get_verify_cap()))), "prohibited");
  EXPECT_EQ(kind_of(m->create_from_cap(std::nullopt, cap_of(chk))), "prohibited");
  EXPECT_EQ(kind_of(m->create_from_cap("x-new:abc"_b)), "unknown MustNotBeUnknownRWError");
  EXPECT_EQ(m->cached_nodes(), 1u);  // wrappers are not kept

  // Sets the two writes apart in time, so that the file's modification time can tell them apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An index without a reason is malformed. The error then meets every lookup, even of nodes the
  // line does not name: the CHK file is no longer listed and a literal file never was, yet both
  // calls throw.
  platform::testing::write_file(blacklist_path, ssk_si + "\n");
  EXPECT_THAT([&] { m->create_from_cap(cap_of(chk)); },
              ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr("line 1")));
  EXPECT_THROW(m->create_from_cap(cap_of(std::make_shared<LiteralFileURI>("x"_b))), ValueError);

  // With the file gone the list is empty again, and the cached node comes back bare: being wrapped
  // earlier left no mark on it.
  std::filesystem::remove(blacklist_path);
  EXPECT_EQ(m->create_from_cap(cap_of(ssk)), held);
  EXPECT_EQ(kind_of(m->create_from_cap(cap_of(chk))), "immutable");
}

TEST_F(NodeMakerTest, NewMutableFilesTakeTheDefaultFormatUnlessTold) {
  struct Case {
    int default_format;
    std::optional<int> asked;
    const char* prefix;
  } cases[] = {
      {SDMF_VERSION, std::nullopt, "URI:SSK:"},
      {MDMF_VERSION, std::nullopt, "URI:MDMF:"},
      {MDMF_VERSION, SDMF_VERSION, "URI:SSK:"},
      {SDMF_VERSION, MDMF_VERSION, "URI:MDMF:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The default format is fixed when a maker is built, so each row needs its own.
    auto m = maker(c.default_format);
    auto r = finish(m->create_mutable_file(
        std::make_shared<mutable_::MutableData>("first contents"_b), c.asked));
    ASSERT_TRUE(r->ok()) << r->text();
    MutableFileNodePtr f = *r->value;
    EXPECT_THAT(to_text(*f->get_uri()), ::testing::StartsWith(c.prefix));
    EXPECT_EQ(f->get_version(), c.asked.value_or(c.default_format));
    // The first publish is there for a node made from the capability.
    auto node = std::dynamic_pointer_cast<IMutableFileNode>(m->create_from_cap(*f->get_uri()));
    // `f` was created without a cache key, so this is a second node that knows the file only by
    // its capability. The contents read below therefore come from the servers and not from the
    // state of `f`.
    ASSERT_TRUE(node);
    auto read = finish(node->download_best_version());
    ASSERT_TRUE(read->ok()) << read->text();
    EXPECT_EQ(*read->value, "first contents"_b);
  }
  auto m = maker();
  // 7 is neither format. The check runs inside the coroutine, so the error lands in the outcome
  // instead of leaving the call, and has to be rethrown to test its class.
  auto bad = finish(m->create_mutable_file(nullptr, 7));
  EXPECT_THROW(std::rethrow_exception(bad->error), AssertionError);
}

TEST_F(NodeMakerTest, AGivenKeyPairFixesTheCapability) {
  auto m = maker();
  crypto::rsa::KeyPair keys = crypto::rsa::create_signing_keypair(2048);
  // Worked out from the pair before the file exists, so the match below shows that the maker used
  // this pair and generated none of its own.
  auto expected_fingerprint = mutable_::derive_mutable_keys(keys).fingerprint;
  auto r = finish(m->create_mutable_file(nullptr, std::nullopt, keys));
  ASSERT_TRUE(r->ok()) << r->text();
  // No version was asked for and the maker's default is SDMF, hence the SSK class; an MDMF file
  // would fail this cast.
  auto cap = std::dynamic_pointer_cast<const WriteableSSKFileURI>((*r->value)->get_cap());
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->fingerprint, expected_fingerprint);
}

TEST_F(NodeMakerTest, KeyGenerationLeavesTheLoopFree) {
  auto m = maker();
  // Count the loop's turns from the start of a creation until its first
  // storage call: with the key pair made on the loop there would be a
  // handful; made on the CPU pool, the loop keeps turning meanwhile.
  auto storage_calls = [this] {
    // Adds up calls of every name on every server, so 0 means that the creation has not reached
    // storage yet.
    int n = 0;
    for (int i = 0; i < grid.size(); ++i)
      for (const auto& [name, count] : grid.server(i).counters.calls) n += count;
    return n;
  };
  int turns = 0;
  // The lambda has a name because its coroutine reads the captures through the lambda object; a
  // temporary would be gone by the first resumption.
  auto count_turns = [&]() -> asio::awaitable<void> {
    while (storage_calls() == 0) {
      // Posting to its own executor suspends the coroutine until the loop comes round again, so
      // each pass counts one turn.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++turns;
    }
  };
  // Spawned ahead of the counter, so that the count covers the wait for the key pair.
  auto created = grid.loop.spawn(m->create_mutable_file());
  grid.loop.spawn(count_turns());  // returns once the first storage call is made
  ASSERT_TRUE(wait(created)->ok()) << created->text();
  // A loose bound: it need only lie far above the handful of turns seen when key making blocks the
  // loop.
  EXPECT_GT(turns, 1000);
}

TEST_F(NodeMakerTest, DirectoriesOfEveryKindOverTheirFiles) {
  auto m = maker();
  const URIPtr files[] = {std::make_shared<LiteralFileURI>(""_b),
                          chk,
                          ssk,
                          ssk->get_readonly(),
                          mdmf,
                          mdmf->get_readonly()};
  // The first two files are immutable, so a second call must give a different directory node; the
  // other four are mutable and must give the same one while `n` is held.
  for (const URIPtr& f : files) {
    Bytes dircap = wrap_dirnode_cap(f)->to_string();
    SCOPED_TRACE(to_text(dircap));
    NodePtr n = m->create_from_cap(dircap);
    auto dir = std::dynamic_pointer_cast<DirectoryNode>(n);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->get_uri(), dircap);
    EXPECT_EQ(dir->get_filenode()->get_uri(), f->to_string());
    // One node per mutable directory while held, as for mutable files.
    EXPECT_EQ(m->create_from_cap(dircap) == n, f->is_mutable());
  }
  // A directory over a mutable file is refused with the same error as the bare file capability in
  // that context.
  EXPECT_EQ(kind_of(m->create_from_cap(std::nullopt, wrap_dirnode_cap(ssk)->to_string(), true)),
            "unknown MustBeDeepImmutableError");

  // A new directory: its children are packed once its keys exist, and
  // metadata that is not a map is refused before any key is made.
  NodePtr lit = m->create_from_cap(cap_of(std::make_shared<LiteralFileURI>("hi"_b)));
  Children initial = {{"lit", {lit, Metadata::object()}}};
  // The format named in the call wins over the maker's SDMF default, as the "URI:DIR2-MDMF:"
  // prefix shows.
  auto made = finish(m->create_new_mutable_directory(initial, MDMF_VERSION));
  ASSERT_TRUE(made->ok()) << made->text();
  DirectoryNodePtr dir = *made->value;
  EXPECT_TRUE(dir->get_uri()->starts_with("URI:DIR2-MDMF:"_b));
  EXPECT_FALSE(dir->is_readonly());
  // An array is valid metadata JSON but not an object, so the check on each child fails, naming
  // the child.
  Children bad = {{"lit", {lit, Metadata::array()}}};
  auto refused = finish(m->create_new_mutable_directory(bad));
  EXPECT_FALSE(refused->ok());
  EXPECT_NE(refused->text().find("metadata must be a map"), std::string::npos) << refused->text();
}

}  // namespace
}  // namespace orvanta
