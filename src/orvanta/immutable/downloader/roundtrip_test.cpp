// Files stored by the uploader read back through the download engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/crypto/aes.h"
#include "orvanta/history.h"
#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/stats.h"
#include "orvanta/testing/immutable.h"

namespace orvanta::immutable::downloader {
namespace {

using testing::random_bytes;
using testing::TestGrid;
using util::testing::Loop;

// Supplies the uploader with whatever parameters and broker the test sets, plus constant secrets.
// It is passed by address, so it is declared before the uploader and outlives it.
struct Client final : IUploaderClient {
  ClientEncodingParameters params;
  std::shared_ptr<IStorageBroker> broker;
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  ClientEncodingParameters get_encoding_parameters() const override { return params; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker; }
  const SecretHolder& get_secret_holder() const override { return secrets; }
};

TEST(UploadedFiles, ReadBackWhateverTheirSegmentSize) {
  struct Case {
    const char* what;
    size_t size;
    uint64_t max_segment_size;
  };
  // Both cases need more than one segment: 30000 bytes is over seven times 4096, and the second
  // file runs 5000 bytes past one full segment, which leaves a short tail.
  const std::vector<Case> cases = {
      {"small segments, read by a default reader", 30000, 4096},
      {"default segments", 1048576 + 5000, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop l;
    TestGrid grid(l, {.servers = 10});
    Client client;
    client.params = {.k = 3, .happy = 7, .n = 10, .max_segment_size = c.max_segment_size};
    client.broker = grid.broker();
    auto uploader = std::make_shared<Uploader>(std::nullopt, nullptr, nullptr, l.clock);
    uploader->set_client(&client);
    uploader->start_service();
    const Bytes data = random_bytes(c.size, 9);
    auto up = l.spawn(uploader->upload(std::make_shared<Data>(data, Bytes("secret"))));
    // An io_context that ran out of work stays stopped, and run() would return at once, so
    // restart() must come first.
    l.io.restart();
    l.io.run();  // the encoder's jobs on the CPU pool
    ASSERT_TRUE(up->ok()) << up->text();
    auto cap = CHKFileURI::init_from_string((*up->value)->get_uri());
    auto verifycap = std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap->get_verify_cap());

    // The node gets only the verify cap, which carries no key, so what it reads back is
    // ciphertext.
    auto node =
        DownloadNode::create(verifycap, grid.broker(), nullptr, {}, {},
                             DownloadStatus::create(verifycap->storage_index, c.size), l.clock);
    // A range in the middle first, from a reader that has only guessed.
    const uint64_t off = c.size / 2 + 1;
    // For 30000 bytes the range is [15001, 22001), which starts inside segment 3 and ends inside
    // segment 5, so both edges have to be trimmed.
    auto part = testing::read(l, node, off, 7000);
    ASSERT_TRUE(part.ok()) << part.text();
    auto whole = testing::read(l, node);
    ASSERT_TRUE(whole.ok()) << whole.text();
    auto dec = crypto::aes::create_decryptor(cap->key.view());
    // Decryption starts at the first byte of the file, so only the whole read is decrypted. The
    // partial read is compared with the same slice of ciphertext.
    EXPECT_TRUE(crypto::aes::decrypt_data(dec, whole.consumer->data) == data);
    EXPECT_EQ(part.consumer->data, Bytes(whole.consumer->data.view().substr(off, 7000)));
  }
}

}  // namespace
}  // namespace orvanta::immutable::downloader
