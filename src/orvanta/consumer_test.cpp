/*
 * Runs download_to_data() against an in-memory file in both producer modes, and checks separately
 * when a MemoryConsumer completes. In the fake, read() registers a Producer whose step() writes
 * one chunk at a time. At the end of the range, step() unregisters from the consumer and fires
 * `finished`, which lets read() return.
 */
#include "orvanta/consumer.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "orvanta/util/async_test_support.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using util::OneShot;
using util::testing::Loop;

// A file of fixed bytes whose reads hand out `chunk` bytes at a time, by a
// producer that pushes on later turns (streaming) or one that waits to be
// pulled.
class FakeFile : public IReadable, public std::enable_shared_from_this<FakeFile> {
 public:
  // `chunk` must be above zero, or step() would write nothing and never advance.
  FakeFile(asio::any_io_executor ex, Bytes data, size_t chunk, bool streaming)
      : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk), streaming_(streaming) {}

  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return data_.size(); }
  asio::awaitable<Bytes> download_to_data() override {
    // Passing a shared pointer keeps the file alive for the whole read, which the producer's raw
    // `file` pointer depends on. The file must therefore be owned by a shared_ptr.
    return orvanta::download_to_data(shared_from_this());
  }
  asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset,
                                    std::optional<uint64_t> size) override {
    // The end is clamped to the data: offset 20 with size 100 gives 26, so six bytes are read.
    uint64_t end = size ? std::min<uint64_t>(offset + *size, data_.size()) : data_.size();
    auto producer = std::make_shared<Producer>(this, consumer, offset, end);
    // For a pulling producer the whole transfer happens inside this call, so `finished` has
    // already fired when it is awaited below.
    consumer->registerProducer(producer, streaming_);
    // The posted callbacks hold a bare `this`. The local `producer` in this suspended coroutine
    // keeps it valid until `finished` fires.
    co_await producer->finished.when_fired();
    co_return consumer;
  }

  int resumes = 0;

 private:
  struct Producer : IProducer {
    Producer(FakeFile* f, ConsumerPtr c, uint64_t pos, uint64_t end)
        : file(f), consumer(std::move(c)), pos(pos), end(end) {}
    void pauseProducing() override {}
    void stopProducing() override {}
    void resumeProducing() override {
      ++file->resumes;
      if (file->streaming_) {
        // Pushes everything, one chunk per turn.
        asio::post(file->ex_, [this] { push(); });
      } else {
        step();
      }
    }
    void push() {
      // Once step() returns false nothing more is posted and no member is touched, since read()
      // may then let the producer go.
      if (step()) asio::post(file->ex_, [this] { push(); });
    }
    // Writes the next chunk, or ends the read; false once ended.
    bool step() {
      // The end is noticed on the call after the last chunk, which costs a pulling producer one
      // extra resume.
      if (pos >= end) {
        consumer->unregisterProducer();
        finished.fire();
        return false;
      }
      uint64_t n = std::min<uint64_t>(file->chunk_, end - pos);
      consumer->write(file->data_.view().substr(pos, n));
      pos += n;
      return true;
    }
    FakeFile* file;
    ConsumerPtr consumer;
    uint64_t pos, end;
    OneShot<void> finished;
  };

  asio::any_io_executor ex_;
  Bytes data_;
  size_t chunk_;
  bool streaming_;
};

TEST(DownloadToData, CollectsTheRangeFromStreamingAndPullingProducers) {
  const Bytes data("abcdefghijklmnopqrstuvwxyz");
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> size;
    std::string expect;
  } cases[] = {
      {0, std::nullopt, "abcdefghijklmnopqrstuvwxyz"},
      {3, 5, "defgh"},
      {20, 100, "uvwxyz"},
      {26, std::nullopt, ""},
  };
  for (bool streaming : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << streaming << " " << c.offset);
      Loop l;
      auto file = std::make_shared<FakeFile>(l.io.get_executor(), data, 4, streaming);
      auto r = l.spawn(download_to_data(file, c.offset, c.size));
      ASSERT_TRUE(r->ok()) << r->text();
      EXPECT_EQ(r->value->as_chars(), c.expect);
      // A streaming producer is resumed once; a pulling one per chunk.
      size_t chunks = (c.expect.size() + 3) / 4;
      // With chunks of 4, 26 bytes take 7 chunks and 8 resumes when pulled, "defgh" takes 2 and 3,
      // and the empty range takes 0 and 1.
      EXPECT_EQ(file->resumes, streaming ? 1 : static_cast<int>(chunks) + 1);
    }
  }
}

TEST(MemoryConsumer, CompletesWithTheWritesWhenTheProducerUnregisters) {
  Loop l;
  auto consumer = std::make_shared<MemoryConsumer>();
  auto got = l.spawn(consumer->when_done());
  consumer->write(Bytes("ab"));
  consumer->write(Bytes("c"));
  l.run();
  // The waiter was started before the writes, so this shows that writes alone do not complete it.
  EXPECT_FALSE(got->done);
  consumer->unregisterProducer();
  l.run();
  ASSERT_TRUE(got->ok());
  EXPECT_TRUE(consumer->done());
  EXPECT_EQ(consumer->writes(), 2u);
  EXPECT_EQ(consumer->take().as_chars(), "abc");
  EXPECT_TRUE(consumer->data().empty());
}

}  // namespace
}  // namespace orvanta
