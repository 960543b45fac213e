// The upload helper on loopback, driven by test clients through its remote
// interfaces, over an in-process grid of storage servers.
#include "orvanta/immutable/helper.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orvanta/history.h"
#include "orvanta/stats.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::immutable {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::rpc::CallArgs;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Value;
using ::testing::HasSubstr;

// A client's ciphertext as the helper sees it, answering the way a test
// asks it to.
class TestReader : public platform::rpc::Referenceable {
 public:
  // silent: the call is never answered.
  enum class Answer { good, empty, oversize, fails, negative_size, silent };

  // The handlers read the public fields when a call arrives, not at construction, so a test may
  // set answer, params, gate or max_answer after making the reader and before uploading.
  explicit TestReader(Bytes data) : Referenceable(RIEncryptedUploadable()), data_(std::move(data)) {
    on("get_size", [this](CallArgs) -> asio::awaitable<Value> {
      ++size_calls;
      // Before any read the position counts as 0, so get_size misbehaves only when misbehave_from
      // is 0. With a later threshold it answers properly and the fault waits for a read.
      if (misbehaves_now() && answer == Answer::negative_size) co_return Value(-1);
      if (misbehaves_now() && answer == Answer::silent) co_await stay_silent();
      co_return Value(data_.size());
    });
    on_sync("get_all_encoding_parameters", [this](const CallArgs&) { return params; });
    on("read_encrypted", [this](CallArgs a) -> asio::awaitable<Value> {
      const uint64_t offset = a["offset"].as_uint(), length = a["length"].as_uint();
      // Recorded before the gate and before the misbehaviour check. The check looks at the newest
      // entry, so it judges this very read, and a test can see that a read has arrived while the
      // gate still holds its answer.
      reads.emplace_back(offset, length);
      if (gate) co_await gate->when_fired();
      if (misbehaves_now() && answer == Answer::silent) co_await stay_silent();
      if (misbehaves_now()) {
        if (answer == Answer::empty) co_return Value::list({});
        // One byte more than asked, the smallest answer that is too long: 51201 bytes for a read
        // of 51200.
        if (answer == Answer::oversize) co_return Value::list({Value(Bytes(length + 1, 'x'))});
        if (answer == Answer::fails) throw RuntimeError("the client went away");
      }
      // At most `max_answer` bytes, in two pieces.
      const uint64_t n = std::min({length, max_answer, data_.size() - offset});
      // With max_answer 30000 and 51200 bytes asked, n is 30000 and the answer is two pieces of
      // 15000. The helper has to join the pieces and ask again for the rest.
      Bytes piece(data_.view().substr(offset, n));
      co_return Value::list(
          {Value(Bytes(piece.view().substr(0, n / 2))), Value(Bytes(piece.view().substr(n / 2)))});
    });
    on_sync("close", [this](const CallArgs&) {
      ++closes;
      return Value();
    });
  }

  Answer answer = Answer::good;
  // (k, happy, n, segment size).
  Value params = Value::tuple({3, 7, 10, 65536 * 3});
  // Misbehaves once this many bytes were asked for.
  uint64_t misbehave_from = 0;
  // The default sets no limit, so the length asked and the end of the data decide the size of an
  // answer.
  uint64_t max_answer = UINT64_MAX;
  // Reads wait for this, when set.
  std::shared_ptr<util::OneShot<void>> gate;

  std::vector<std::pair<uint64_t, uint64_t>> reads;
  int size_calls = 0;
  int closes = 0;
  // Calls left unanswered.
  int silent_calls = 0;

 private:
  // Counts the call before suspending, so a test can wait for silent_calls to rise and then move
  // the clock. The local copy of the pointer lives in the coroutine's frame and keeps the one-shot
  // alive while the call hangs, even if the reader goes first.
  asio::awaitable<void> stay_silent() {
    ++silent_calls;
    std::shared_ptr<util::OneShot<void>> never = never_;
    co_await never->when_fired();
  }
  // Nothing fires this, so whoever waits on it is left hanging until the caller gives up.
  std::shared_ptr<util::OneShot<void>> never_ = std::make_shared<util::OneShot<void>>();
  // Compares the start offset of the latest read with the threshold. With misbehave_from at two
  // chunks, the reads at 0 and at one chunk are answered well, and the one starting at exactly two
  // chunks is the first to go wrong.
  bool misbehaves_now() const {
    return answer != Answer::good && (reads.empty() ? 0 : reads.back().first) >= misbehave_from;
  }
  Bytes data_;
};

// The outcome of one client's upload: the record, or the failure's text.
struct Outcome {
  // Empty when the upload failed; `failure` then holds the exception's text.
  std::optional<HelperUploadResults> record;
  // True when upload_chk handed back a reference, false when the helper found the file in the
  // grid.
  bool had_upload_helper = false;
  std::string failure;
};

// Runs a helper and two client nodes over real loopback connections but on a manual clock. Network
// traffic moves by spinning the io context, while the helper's time-outs pass only when a test
// advances the clock. Tests therefore wait until a call is known to be pending and only then
// advance.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.refuse_reads_past_end();
    helper = Helper::create(dir / "helper", grid.broker(),
                            SecretHolder(Bytes(32, 'L'), Bytes(32, 'C')), stats, history, clock);
    helper_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    // Port 0 lets the system choose a free port. The number it returns goes into the location, so
    // listening has to come first.
    uint16_t port = helper_tub->listen_on("tcp:0:interface=127.0.0.1");
    helper_tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    furl = helper_tub->register_reference(helper);
    helper_tub->start_service();
    for (auto& tub : client_tubs) {
      tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
      tub->start_service();
    }
    // Only the first client connects here. Tests with two clients fetch a second reference through
    // client_tubs[1], which gives them a separate connection.
    helper_ref = run(client_tubs[0]->get_reference(furl));
  }

  // Lets go of the remote reference before the tubs stop, then stops the clients ahead of the
  // helper. The last short spin lets handlers still queued on the loop run while the fixture's
  // members exist.
  void TearDown() override {
    helper_ref.reset();
    for (auto& tub : client_tubs) run(tub->stop());
    run(helper_tub->stop());
    platform::rpc::testing::spin_for(io, 0.02);
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return platform::rpc::testing::run(io, std::move(op));
  }

  // Static, with its arguments taken by value, so that the coroutine's frame owns all it needs and
  // can outlive the statement that spawned it. Failures come back as text in the Outcome and not
  // as exceptions, which is why the completion handlers below ignore their exception pointer.
  static asio::awaitable<Outcome> upload_through(RemoteReferencePtr helper_ref, Bytes si,
                                                 std::shared_ptr<TestReader> reader) {
    Outcome out;
    try {
      Value r = co_await helper_ref->call_remote("upload_chk", si);
      // Set before `upload` is called, so it tells what upload_chk answered even when the upload
      // then fails.
      out.had_upload_helper = !r[1].is_none();
      if (r[1].is_none()) {
        out.record = HelperUploadResults::from_value(r[0]);
      } else {
        Value v = co_await r[1].as_remote()->call_remote("upload", reader);
        out.record = HelperUploadResults::from_value(v);
      }
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
    co_return out;
  }

  Outcome upload(const std::shared_ptr<TestReader>& reader, const Bytes& si = kSi) {
    return run(upload_through(helper_ref, si, reader));
  }

  // Starts one client's upload; `got` is set when it ends.
  void start_upload(const RemoteReferencePtr& ref, const std::shared_ptr<TestReader>& reader,
                    std::optional<Outcome>& got) {
    // `got` is captured by reference and must outlive the upload; a caller keeps it in scope for
    // as long as the loop may still run the handler.
    asio::co_spawn(io, upload_through(ref, kSi, reader),
                   [&got](std::exception_ptr, Outcome o) { got = std::move(o); });
  }

  // An upload whose reader may leave calls unanswered: each time one is
  // left, the clock moves on by the reader time-out.
  Outcome upload_waiting_out(const std::shared_ptr<TestReader>& reader) {
    std::optional<Outcome> got;
    start_upload(helper_ref, reader, got);
    // How many silent calls have already been timed out. The first one makes silent_calls 1, which
    // is above 0, so the clock moves once; after that only a further silent call or the end of the
    // upload stops the spin.
    int waited = 0;
    while (!got) {
      if (!platform::rpc::testing::spin_until(
              io, [&] { return got || reader->silent_calls > waited; }, 60)) {
        ADD_FAILURE() << "the upload neither ended nor waited on its reader";
        return {};
      }
      // The spin also stops when the upload ends, and then the clock must stay where it is.
      if (!got) {
        waited = reader->silent_calls;
        clock.advance(Helper::READER_TIMEOUT);
      }
    }
    return *got;
  }

  // Ciphertext is gathered in the incoming file and is found in the encoding file once it is
  // complete. Both are named after the storage index in text form, so a test can plant or inspect
  // either one.
  fs::path incoming() const { return dir / "helper/CHK_incoming" / si_name(); }
  fs::path encoding() const { return dir / "helper/CHK_encoding" / si_name(); }
  static std::string si_name() { return to_text(util::si_b2a(kSi.view())); }
  int64_t stat(const std::string& name) {
    return helper->get_stats()["chk_upload_helper." + name].get<int64_t>();
  }

  // The record describes a complete upload of exactly `data`.
  void expect_uploaded(const HelperUploadResults& r, const Bytes& data) {
    ASSERT_TRUE(r.uri_extension_data);
    const ExtensionMap& ueb = *r.uri_extension_data;
    // The hash is taken over the bytes the reader served, so it matches only if the helper put
    // every chunk in its right place, including those of a resumed fetch.
    EXPECT_EQ(std::get<Bytes>(ueb.at("crypttext_hash")), util::crypttext_hash(data.view()));
    EXPECT_EQ(std::get<uint64_t>(ueb.at("size")), data.size());
    EXPECT_EQ(r.uri_extension_hash, util::uri_extension_hash(pack_extension(ueb).view()));
    EXPECT_EQ(r.file_size, data.size());
    // Ten shares pushed means the grid held none of them before, so this check suits only uploads
    // into a grid without shares of this file. With ten servers, each one receives a single share.
    EXPECT_EQ(r.pushed_shares, 10);
    EXPECT_EQ(r.sharemap.size(), 10u);
    EXPECT_EQ(r.servermap.size(), 10u);
    ASSERT_TRUE(r.verifycapstr);
    EXPECT_TRUE(CHKFileVerifierURI::init_from_string(*r.verifycapstr));
  }

  // Static because a default argument of upload() uses it, and a default argument cannot name a
  // non-static member.
  static inline const Bytes kSi = Bytes(std::string(16, 's'));
  // Five whole chunks and a short tail, so the last read is shorter than a chunk. At 51200 bytes a
  // chunk that is 257234 bytes, which the default segment size of 196608 splits into two segments.
  const Bytes data = testing::random_bytes(5 * Helper::CHUNK_SIZE + 1234, 7);

  // Members are destroyed in reverse order, so the helper goes before the grid it uses and the
  // directory it writes to. The references io and clock point into the grid and have to be
  // declared after it.
  platform::testing::TempDir dir;
  testing::TestGrid grid{{.servers = 10}};
  asio::io_context& io = grid.loop.io;
  platform::clock::ManualClock& clock = grid.loop.clock;
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(clock);
  std::shared_ptr<History> history = std::make_shared<History>(stats.get());
  std::shared_ptr<Helper> helper;
  std::shared_ptr<platform::rpc::Tub> helper_tub;
  std::shared_ptr<platform::rpc::Tub> client_tubs[2];
  std::string furl;
  RemoteReferencePtr helper_ref;
};

TEST_F(HelperTest, FetchesInChunksEncodesAndThenFindsTheFileInTheGrid) {
  auto reader = std::make_shared<TestReader>(data);
  reader->max_answer = 30000;  // short answers: asked again from where they stopped
  Outcome first = upload(reader);
  ASSERT_TRUE(first.record) << first.failure;
  EXPECT_TRUE(first.had_upload_helper);
  expect_uploaded(*first.record, data);
  EXPECT_EQ(first.record->ciphertext_fetched, data.size());
  EXPECT_EQ(first.record->preexisting_shares, 0);
  EXPECT_TRUE(first.record->timings.contains("cumulative_fetch"));
  EXPECT_TRUE(first.record->timings.contains("total_encode_and_push"));
  for (const auto& [name, server] : first.record->servermap) EXPECT_EQ(server.size(), 1u);

  // Follows the offsets the helper should ask for. A read of 51200 at 0 brings 30000 bytes, so the
  // next one must start at 30000, with no gap and no overlap; the outer min stops the count at the
  // end of the data.
  uint64_t next = 0;
  for (auto [offset, length] : reader->reads) {
    EXPECT_EQ(offset, next);
    EXPECT_LE(length, Helper::CHUNK_SIZE);
    next = std::min<uint64_t>(offset + std::min<uint64_t>(length, 30000), data.size());
  }
  EXPECT_EQ(next, data.size());
  EXPECT_FALSE(fs::exists(incoming()));
  EXPECT_FALSE(fs::exists(encoding()));
  EXPECT_TRUE(helper->active_uploads().empty());
  // The close call may reach the reader after the client has its record, so it is waited for. If
  // it never comes, the expectation below reports it.
  platform::rpc::testing::spin_until(io, [&] { return reader->closes == 1; });
  EXPECT_EQ(reader->closes, 1);

  // The same storage index again: all ten shares are now in the grid, so upload_chk answers with
  // the record alone and this reader is never read.
  auto again = std::make_shared<TestReader>(data);
  Outcome second = upload(again);
  ASSERT_TRUE(second.record) << second.failure;
  EXPECT_FALSE(second.had_upload_helper);
  EXPECT_EQ(second.record->preexisting_shares, 10);
  EXPECT_EQ(second.record->pushed_shares, 0);
  EXPECT_EQ(second.record->uri_extension_hash, first.record->uri_extension_hash);
  EXPECT_EQ(second.record->sharemap, first.record->sharemap);
  EXPECT_TRUE(again->reads.empty());

  // Two requests, of which one found the file and one needed an upload. The byte counts equal the
  // data once, because the second request moved nothing.
  EXPECT_EQ(stat("upload_requests"), 2);
  EXPECT_EQ(stat("upload_already_present"), 1);
  EXPECT_EQ(stat("upload_need_upload"), 1);
  EXPECT_EQ(stat("resumes"), 0);
  EXPECT_EQ(stat("fetched_bytes"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(stat("encoded_bytes"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(stats->counters()["chk_upload_helper.fetched_bytes"], data.size());
  // Only the request that needed an upload left a status.
  ASSERT_EQ(history->list_all_helper_statuses().size(), 1u);
  EXPECT_FALSE(history->list_all_helper_statuses()[0]->get_active());
}

TEST_F(HelperTest, FileWithAShareMissingIsUploadedAgain) {
  ASSERT_TRUE(upload(std::make_shared<TestReader>(data)).record);
  // Takes away the share of server 0. Nine shares would still be enough to decode with k = 3, but
  // the helper counts the file as present only when all ten are there.
  for (auto& [shnum, path] : grid.share_files(0, StorageIndex(kSi))) fs::remove(path);
  Outcome r = upload(std::make_shared<TestReader>(data));
  ASSERT_TRUE(r.record) << r.failure;
  EXPECT_TRUE(r.had_upload_helper);
  EXPECT_EQ(r.record->preexisting_shares, 9);
}

// A reader that misbehaves after two chunks fails; the bytes kept are only
// those it answered properly, and a later client resumes after them.
TEST_F(HelperTest, MisbehavingReaderFailsTheUploadAndTheNextOneResumes) {
  struct Case {
    const char* name;
    TestReader::Answer answer;
    uint64_t kept;
    const char* failure;
  };
  const Case cases[] = {
      {"empty answer", TestReader::Answer::empty, 2 * Helper::CHUNK_SIZE, "answered no bytes"},
      {"oversize answer", TestReader::Answer::oversize, 2 * Helper::CHUNK_SIZE,
       "answered 51201 bytes for 51200 asked"},
      {"client gone", TestReader::Answer::fails, 2 * Helper::CHUNK_SIZE, "the client went away"},
      {"negative size", TestReader::Answer::negative_size, 0, ""},
      {"no answer to a read", TestReader::Answer::silent, 2 * Helper::CHUNK_SIZE, "TimeoutError"},
      {"no answer to get_size", TestReader::Answer::silent, 0, "TimeoutError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before may have left, so the bytes found afterwards come from this
    // reader alone.
    fs::remove(incoming());
    const int64_t resumes = stat("resumes");
    auto bad = std::make_shared<TestReader>(data);
    bad->answer = c.answer;
    bad->misbehave_from = 2 * Helper::CHUNK_SIZE;
    // A threshold of two chunks would let get_size pass, because no read has been made by then.
    // The cases that keep nothing need the fault from the very start.
    if (c.kept == 0) bad->misbehave_from = 0;
    // Also right for readers that do answer: with no silent call the clock does not move.
    Outcome failed = upload_waiting_out(bad);
    EXPECT_FALSE(failed.record);
    EXPECT_THAT(failed.failure, HasSubstr("ran out of assisted uploaders"));
    EXPECT_THAT(failed.failure, HasSubstr(c.failure));
    EXPECT_TRUE(helper->active_uploads().empty());
    if (c.kept > 0) {
      EXPECT_EQ(fs::file_size(incoming()), c.kept);
    }
    // The fetch stopped short, so nothing may have become a complete ciphertext.
    EXPECT_FALSE(fs::exists(encoding()));

    // Without kept bytes there is nothing to resume, and no share reached the grid that would need
    // removing.
    if (c.kept == 0) continue;
    auto good = std::make_shared<TestReader>(data);
    Outcome done = upload(good);
    ASSERT_TRUE(done.record) << done.failure;
    expect_uploaded(*done.record, data);
    // Only the remainder is counted: 257234 - 102400 = 154834 bytes.
    EXPECT_EQ(done.record->ciphertext_fetched, data.size() - c.kept);
    ASSERT_FALSE(good->reads.empty());
    EXPECT_EQ(good->reads.front().first, c.kept);
    EXPECT_EQ(stat("resumes"), resumes + 1);
    // The next case starts from an empty grid for this storage index.
    for (int i = 0; i < grid.size(); ++i)
      for (auto& [shnum, path] : grid.share_files(i, StorageIndex(kSi))) fs::remove(path);
  }
}

TEST_F(HelperTest, IncomingFileLongerThanTheDeclaredSizeIsFetchedAfresh) {
  // Ten bytes too many cannot be the start of this file, so the helper must drop them all and
  // begin at offset 0. It does not count that as a resume.
  platform::testing::write_file(incoming(), std::string(data.size() + 10, 'x'));
  auto reader = std::make_shared<TestReader>(data);
  Outcome r = upload(reader);
  ASSERT_TRUE(r.record) << r.failure;
  expect_uploaded(*r.record, data);
  EXPECT_EQ(r.record->ciphertext_fetched, data.size());
  EXPECT_EQ(reader->reads.front().first, 0u);
  EXPECT_EQ(stat("resumes"), 0);
}

// Parameters that would misplace or oversize segments fail that client;
// the fetched ciphertext stays for a better one.
TEST_F(HelperTest, BadEncodingParametersFailTheirClient) {
  // In turn: a segment size of 196609, which 3 does not divide; one just over the maximum; k of 11
  // above n of 10; and happy of 11 above n of 10. The third has a segment size divisible by 11, so
  // k alone is wrong there.
  const Value cases[] = {
      Value::tuple({3, 7, 10, 65536 * 3 + 1}),
      Value::tuple({3, 7, 10, static_cast<int64_t>(Helper::MAX_SEGMENT_SIZE) + 3}),
      Value::tuple({11, 7, 10, 65536 * 11}),
      Value::tuple({3, 11, 10, 65536 * 3}),
  };
  for (const Value& params : cases) {
    SCOPED_TRACE(platform::rpc::describe(params));
    auto reader = std::make_shared<TestReader>(data);
    reader->params = params;
    Outcome r = upload(reader);
    EXPECT_FALSE(r.record);
    EXPECT_THAT(r.failure, HasSubstr("ran out of assisted uploaders"));
    // The ciphertext is complete after the first case, although its parameters were refused. The
    // later cases and the good client find it in the encoding file, hence the fetch of 0 bytes at
    // the end.
    EXPECT_EQ(fs::file_size(encoding()), data.size());
  }
  Outcome good = upload(std::make_shared<TestReader>(data));
  ASSERT_TRUE(good.record) << good.failure;
  EXPECT_EQ(good.record->ciphertext_fetched, 0u);
}

TEST_F(HelperTest, StorageIndexOfAnotherLengthIsRefusedBeforeTheDisk) {
  // Nothing, one byte short, one byte over, and twice the length.
  for (size_t n : {0, 15, 17, 32}) {
    Outcome r = upload(std::make_shared<TestReader>(data), Bytes(std::string(n, 's')));
    EXPECT_FALSE(r.record) << n;
    EXPECT_THAT(r.failure, HasSubstr("storage_index")) << n;
  }
  // The interface's argument check turns the call away before the helper counts it or makes a file
  // name from it.
  EXPECT_EQ(stat("upload_requests"), 0);
  EXPECT_TRUE(fs::is_empty(dir / "helper/CHK_incoming"));
  EXPECT_TRUE(fs::is_empty(dir / "helper/CHK_encoding"));
}

TEST_F(HelperTest, CompleteEncodingFileIsEncodedWithoutAskingForBytes) {
  // Stands for a helper that held the whole ciphertext but had not finished encoding it.
  platform::testing::write_file(encoding(), std::string(data.as_chars()));
  auto reader = std::make_shared<TestReader>(data);
  Outcome r = upload(reader);
  ASSERT_TRUE(r.record) << r.failure;
  expect_uploaded(*r.record, data);
  EXPECT_EQ(r.record->ciphertext_fetched, 0u);
  EXPECT_TRUE(reader->reads.empty());
  // A complete file needs no size from the client either; its own length is enough.
  EXPECT_EQ(reader->size_calls, 0);
  EXPECT_FALSE(fs::exists(encoding()));
}

TEST_F(HelperTest, FailedEncodingKeepsTheCompleteCiphertext) {
  // With every server full no share can be placed, so the failure comes after the fetch and during
  // the encoding.
  for (int i = 0; i < grid.size(); ++i)
    grid.server(i).faults.set("allocate_buckets", testing::Fault::full);
  Outcome r = upload(std::make_shared<TestReader>(data));
  EXPECT_FALSE(r.record);
  EXPECT_THAT(r.failure, HasSubstr("UploadUnhappinessError"));
  // A later client can go on from here without sending the bytes again. Nothing counts as encoded,
  // because the encoding did not succeed.
  EXPECT_EQ(fs::file_size(encoding()), data.size());
  EXPECT_EQ(stat("encoded_bytes"), 0);
  EXPECT_TRUE(helper->active_uploads().empty());
}

TEST_F(HelperTest, TwoClientsOfOneFileShareOneUpload) {
  auto a = std::make_shared<TestReader>(data);
  // Holds back the answer to a's first read, which keeps the upload in progress until b has joined
  // it.
  a->gate = std::make_shared<util::OneShot<void>>();
  std::optional<Outcome> got_a, got_b;
  asio::co_spawn(io, upload_through(helper_ref, kSi, a),
                 [&](std::exception_ptr, Outcome o) { got_a = std::move(o); });
  // The reader records a read before it waits at the gate, so this becomes true while a is still
  // held.
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return !a->reads.empty(); }));

  auto b = std::make_shared<TestReader>(data);
  RemoteReferencePtr other = run(client_tubs[1]->get_reference(furl));
  asio::co_spawn(io, upload_through(other, kSi, b),
                 [&](std::exception_ptr, Outcome o) { got_b = std::move(o); });
  // The count shows only that b's upload_chk has arrived. Its `upload` call is a second message,
  // which the spin below gives time to come in.
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return stat("upload_requests") == 2; }));
  platform::rpc::testing::spin_for(io, 0.1);  // b's upload call arrives
  EXPECT_EQ(helper->active_uploads().size(), 1u);
  a->gate->fire();
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return got_a && got_b; }));

  ASSERT_TRUE(got_a->record) << got_a->failure;
  ASSERT_TRUE(got_b->record) << got_b->failure;
  EXPECT_TRUE(got_b->had_upload_helper);
  EXPECT_EQ(*got_a->record, *got_b->record);
  expect_uploaded(*got_a->record, data);
  // The ciphertext is pulled through one reader at a time. As a's reader delivered everything, b's
  // was not needed, yet b receives the same record.
  EXPECT_TRUE(b->reads.empty());
  EXPECT_EQ(stat("upload_need_upload"), 1);
  EXPECT_EQ(history->list_all_helper_statuses().size(), 1u);
}

// A client that joins an upload whose reader has stopped answering takes
// over once that reader times out, fetching only what is missing.
TEST_F(HelperTest, SecondClientTakesOverFromASilentOne) {
  auto a = std::make_shared<TestReader>(data);
  a->answer = TestReader::Answer::silent;
  a->misbehave_from = 2 * Helper::CHUNK_SIZE;
  std::optional<Outcome> got_a, got_b;
  start_upload(helper_ref, a, got_a);
  // From here the helper is waiting on a's third read, with the first two chunks already stored.
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return a->silent_calls == 1; }));

  auto b = std::make_shared<TestReader>(data);
  start_upload(run(client_tubs[1]->get_reference(furl)), b, got_b);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return stat("upload_requests") == 2; }));
  platform::rpc::testing::spin_for(io, 0.2);  // b's upload call arrives, and waits
  // The clock has not moved, so a's reader still has its turn and b must not have been asked for
  // anything.
  EXPECT_FALSE(got_a || got_b);
  EXPECT_TRUE(b->reads.empty());

  clock.advance(Helper::READER_TIMEOUT);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return got_a && got_b; }));
  ASSERT_TRUE(got_b->record) << got_b->failure;
  // The time-out ends the use of a's reader but not a's `upload` call, which is answered with the
  // record that b's bytes completed.
  ASSERT_TRUE(got_a->record) << got_a->failure;
  EXPECT_EQ(*got_a->record, *got_b->record);
  expect_uploaded(*got_b->record, data);
  ASSERT_FALSE(b->reads.empty());
  EXPECT_EQ(b->reads.front().first, 2 * Helper::CHUNK_SIZE);
  // Two chunks from a and the rest from b add up to the data exactly, so no byte was fetched
  // twice.
  EXPECT_EQ(stat("fetched_bytes"), static_cast<int64_t>(data.size()));
}

// A reader asked far past where it stopped must first encrypt the gap, so
// the wait for its answer grows with the gap; it still ends.
TEST_F(HelperTest, ReaderAskedPastAGapGetsTimeForItThenTimesOut) {
  const uint64_t held = 8 * Helper::SKIP_BYTES_PER_SECOND;  // 8 seconds more
  const Bytes big = testing::random_bytes(held + 1234, 9);
  // The planted file is a true beginning of the data, so the first read starts at `held` and the
  // reader has all of it to skip.
  platform::testing::write_file(incoming(), std::string(big.as_chars().substr(0, held)));
  auto silent = std::make_shared<TestReader>(big);
  silent->answer = TestReader::Answer::silent;
  silent->misbehave_from = held;  // its first read
  std::optional<Outcome> got;
  start_upload(helper_ref, silent, got);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return silent->silent_calls == 1; }));
  ASSERT_EQ(silent->reads.size(), 1u);
  EXPECT_EQ(silent->reads.front().first, held);

  // The plain time-out is not enough here, as the gap allows another held / SKIP_BYTES_PER_SECOND
  // = 8 seconds. The short spin gives a time-out that came too early the chance to show itself.
  clock.advance(Helper::READER_TIMEOUT);
  platform::rpc::testing::spin_for(io, 0.2);
  EXPECT_FALSE(got);
  clock.advance(8);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return got.has_value(); }));
  EXPECT_THAT(got->failure, HasSubstr("TimeoutError"));
  // A time-out must not cost the bytes already held.
  EXPECT_EQ(fs::file_size(incoming()), held);
}

// Servers that do not answer the already-in-grid check count as holding
// nothing; what the others hold still counts.
TEST_F(HelperTest, CheckGoesOnWithoutSilentServers) {
  ASSERT_TRUE(upload(std::make_shared<TestReader>(data)).record);
  // Server 0's share is on server 1 too, so the file is whole without 0.
  auto held = grid.storage(0).get_buckets(StorageIndex(kSi));
  // The next line dereferences the first entry, so there has to be one; exactly one also confirms
  // that the upload gave server 0 a single share.
  ASSERT_EQ(held.size(), 1u);
  const auto& [shnum, bucket] = *held.begin();
  const Bytes share = bucket->read(0, bucket->get_length());
  grid.store_share(1, StorageIndex(kSi), shnum, share.view());

  testing::GridServer& silent = grid.server(0);
  silent.faults.set("get_buckets", testing::Fault::never_answers);
  // The first upload has already asked this server, so the test waits for one call more than
  // before and not for a first one.
  const int asked = silent.counters.calls["get_buckets"];
  std::optional<Outcome> got;
  start_upload(helper_ref, std::make_shared<TestReader>(data), got);
  // The clock may move only once the question is out. Moved earlier, it would pass before the
  // helper's wait had begun, and the check would then hang.
  ASSERT_TRUE(platform::rpc::testing::spin_until(
      io, [&] { return silent.counters.calls["get_buckets"] == asked + 1; }));
  platform::rpc::testing::spin_for(io, 0.1);
  EXPECT_FALSE(got);
  clock.advance(Helper::CHECK_TIMEOUT);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return got.has_value(); }));
  ASSERT_TRUE(got->record) << got->failure;
  EXPECT_FALSE(got->had_upload_helper);
  // Ten different shares from nine answering servers, because server 1 now holds two. The copied
  // share is credited to server 1 alone, since server 0 never answered.
  EXPECT_EQ(got->record->preexisting_shares, 10);
  EXPECT_EQ(got->record->sharemap.at(shnum),
            std::set<Bytes>{grid.server(1).get_serverid().bytes()});

  // Every server answers, but none reads out its extension block: not in the
  // grid, so an upload is needed.
  silent.faults.clear("get_buckets");
  for (int i = 0; i < grid.size(); ++i)
    grid.server(i).faults.set("read", testing::Fault::never_answers);
  // Adds up the reads of all servers, because any of them may be the first to be asked. The checks
  // above have made reads too, so only growth beyond `before` counts.
  auto reads_asked = [&] {
    size_t n = 0;
    for (int i = 0; i < grid.size(); ++i)
      n += static_cast<size_t>(grid.server(i).counters.calls["read"]);
    return n;
  };
  const size_t before = reads_asked();
  Value answer;
  bool answered = false;
  // Calls upload_chk alone, because upload_through would go on to upload the file. The locals
  // captured by reference stay alive until the spin below has seen the answer.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await helper_ref->call_remote("upload_chk", kSi);
        answered = true;
      },
      util::log_unhandled);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return reads_asked() > before; }));
  clock.advance(Helper::CHECK_TIMEOUT);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return answered; }));
  EXPECT_TRUE(answer[0].is_none());
  EXPECT_TRUE(answer[1].is_remote());
  // The first upload and this last request; the request in between was answered from the grid.
  EXPECT_EQ(stat("upload_need_upload"), 2);
}

// An upload nobody calls `upload` on is dropped after the idle time; what
// an earlier attempt left in the incoming file stays and is resumed later.
TEST_F(HelperTest, UploadNeverStartedIsDroppedAndItsFileKept) {
  const uint64_t kept = 2 * Helper::CHUNK_SIZE;
  platform::testing::write_file(incoming(), std::string(data.as_chars().substr(0, kept)));
  // Asks for an upload and then leaves it alone, so only the idle timer can end it.
  Value answer = run(helper_ref->call_remote("upload_chk", kSi));
  ASSERT_TRUE(answer[1].is_remote());
  ASSERT_EQ(helper->active_uploads().size(), 1u);

  // One second short of the limit the upload must still be there, and the last second removes it.
  clock.advance(Helper::IDLE_TIMEOUT - 1);
  platform::rpc::testing::spin_for(io, 0.05);
  EXPECT_EQ(helper->active_uploads().size(), 1u);
  clock.advance(1);
  ASSERT_TRUE(
      platform::rpc::testing::spin_until(io, [&] { return helper->active_uploads().empty(); }));
  // The status was made for the request itself and must turn inactive when the upload is dropped.
  ASSERT_EQ(history->list_all_helper_statuses().size(), 1u);
  EXPECT_FALSE(history->list_all_helper_statuses()[0]->get_active());
  EXPECT_EQ(fs::file_size(incoming()), kept);
  // Finding a partial file does not count as a resume; the count rises below, when a client
  // actually continues the fetch.
  EXPECT_EQ(stat("resumes"), 0);

  // The dropped upload refuses a late client, which asks again.
  auto late = std::make_shared<TestReader>(data);
  // The reference still reaches an object on the helper, but that object refuses the call without
  // touching the reader, so the same reader can serve the fresh request below.
  EXPECT_THROW(run(answer[1].as_remote()->call_remote("upload", late)),
               platform::rpc::RemoteException);
  EXPECT_TRUE(late->reads.empty());
  Outcome r = upload(late);
  ASSERT_TRUE(r.record) << r.failure;
  expect_uploaded(*r.record, data);
  EXPECT_EQ(r.record->ciphertext_fetched, data.size() - kept);
  EXPECT_EQ(late->reads.front().first, kept);
  EXPECT_EQ(stat("resumes"), 1);
}

// Stopping drops the uploads waiting for a client, with their timers, and
// refuses new ones.
TEST_F(HelperTest, StopDropsWaitingUploads) {
  // Counted first, because other parts of the fixture may have timers of their own on this clock.
  // The waiting upload adds exactly one, and stop() has to take it away again.
  const size_t pending = clock.pending_calls().size();
  Value answer = run(helper_ref->call_remote("upload_chk", kSi));
  ASSERT_TRUE(answer[1].is_remote());
  EXPECT_EQ(clock.pending_calls().size(), pending + 1);
  helper->stop();
  EXPECT_TRUE(helper->active_uploads().empty());
  EXPECT_EQ(clock.pending_calls().size(), pending);
  Outcome refused = upload(std::make_shared<TestReader>(data));
  EXPECT_THAT(refused.failure, HasSubstr("the helper is stopping"));
}

TEST_F(HelperTest, StatsCountWorkingFilesAndTheBytesOfOldOnes) {
  // Writes a file and then sets its times back by `age` seconds. The order matters, as writing
  // would set the modification time to the present again.
  auto put = [this](const char* sub, const char* name, size_t size, double age) {
    fs::path p = dir / "helper" / sub / name;
    platform::testing::write_file(p, std::string(size, 'c'));
    const double t = clock.now() - age;
    struct timeval times[2];
    // Whole seconds will do: the ages stand an hour or more from the limit, or far below it, so
    // the dropped fraction cannot move a file across.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  };
  // One old and one newer file in each directory. Incoming: 100 + 20 = 120 bytes, 100 of them old.
  // Encoding: 7 + 3000 = 3007 bytes, 3000 of them old, because "c" is still an hour under the
  // limit.
  put("CHK_incoming", "a", 100, Helper::OLD_AGE + 3600);
  put("CHK_incoming", "b", 20, 60);
  put("CHK_encoding", "c", 7, Helper::OLD_AGE - 3600);
  put("CHK_encoding", "d", 3000, 3 * Helper::OLD_AGE);
  JsonValue s = helper->get_stats();
  EXPECT_EQ(s["chk_upload_helper.incoming_count"], 2);
  EXPECT_EQ(s["chk_upload_helper.incoming_size"], 120);
  EXPECT_EQ(s["chk_upload_helper.incoming_size_old"], 100);
  EXPECT_EQ(s["chk_upload_helper.encoding_count"], 2);
  EXPECT_EQ(s["chk_upload_helper.encoding_size"], 3007);
  EXPECT_EQ(s["chk_upload_helper.encoding_size_old"], 3000);
  EXPECT_EQ(s["chk_upload_helper.active_uploads"], 0);
  // The statistics provider shows the same figures.
  EXPECT_EQ(stats->get_stats()["stats"]["chk_upload_helper.incoming_size_old"], 100);
}

TEST_F(HelperTest, AnswersItsVersion) {
  Value v = run(helper_ref->call_remote("get_version"));
  // The keys travel as bytes, so the text constants are converted before the lookup; a text key
  // would not match the interface's {bytes: any}.
  EXPECT_NE(v.find(Value(to_bytes(HELPER_PROTOCOL_V1))), nullptr);
  EXPECT_NE(v.find(Value(to_bytes(APPLICATION_VERSION_KEY))), nullptr);
}

}  // namespace
}  // namespace orvanta::immutable
