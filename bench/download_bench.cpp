// The download engine over in-process storage servers (real share files,
// no network).
//
// First, a 256 MiB file on disk uploaded by the uploader and downloaded back
// into a file (decrypted), against a backup tool's restore of the same file
// from a local repository: MB/s of both, the ratio, the upload's speed, and
// the peak RSS the download adds to this process (the client, with the
// in-process servers' reads).
//
// Then a raw limit measured in the same run: the least work any download of
// a file must do -- read k blocks per segment from the share files, check
// their block hashes, erasure-decode them and check the segment's hash --
// done in one straight loop, for shares that need no decoding and for shares
// that do.
#include <malloc.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/immutable/downloader/test_support.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/util/hashutil.h"
#include "platform/base/allocator.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace im = orvanta::immutable;
namespace dl = orvanta::immutable::downloader;
namespace t = orvanta::immutable::downloader::testing;
using orvanta::Bytes;
using orvanta::BytesView;

constexpr size_t FILE_SIZE = 64 * 1024 * 1024;
constexpr size_t UPLOADED_SIZE = 256 * 1024 * 1024;
constexpr int ROUNDS = 3;
constexpr int K = 3;
constexpr int N = 10;

using bench::reset_peak_rss;
using bench::status_kb;

// Hashes what it is given, keeping nothing.
class HashingConsumer final : public orvanta::IConsumer {
 public:
  orvanta::util::SHA256dHasher hasher = orvanta::util::crypttext_hasher();
  uint64_t bytes = 0;
  void registerProducer(std::shared_ptr<orvanta::IProducer>, bool) override {}
  void write(BytesView d) override {
    hasher.update(d);
    bytes += d.size();
  }
  void unregisterProducer() override {}
};

// The raw limit: every segment's blocks of `shnums` read from the share
// files, block hashes, decode, segment hash.
bench::Rounds raw_download(t::DownloadGrid& grid, const t::TestFile& f, std::vector<int> shnums) {
  const auto off = f.layout()->offsets();
  std::vector<std::ifstream> files;
  for (int s : shnums)
    files.emplace_back(grid.share_path(grid.holder(f, s), f, s), std::ios::binary);
  return bench::rounds_of(
      ROUNDS, [] {},
      [&] {
        for (uint64_t seg = 0; seg < f.sizes.num_segments; ++seg) {
          const bool tail = seg + 1 == f.sizes.num_segments;
          const uint64_t len = tail ? f.sizes.tail_block_size : f.sizes.block_size;
          std::vector<Bytes> blocks;
          for (auto& in : files) {
            Bytes b(len, 0);
            in.seekg(static_cast<std::streamoff>(12 + off.data + seg * f.sizes.block_size));
            in.read(b.data(), static_cast<std::streamsize>(len));
            orvanta::util::block_hash(b);
            blocks.push_back(std::move(b));
          }
          auto pieces = orvanta::erasure_decode(K, N, std::move(blocks), shnums);
          Bytes segment;
          for (const auto& p : pieces) segment.append(p);
          segment.resize(tail ? f.sizes.tail_segment_size : f.sizes.segment_size);
          orvanta::util::crypttext_segment_hash(segment);
        }
      });
}

struct TimedRead {
  bool ok = false;
  double seconds = 0;
  long added_peak_kb = 0;
};

// One whole read of the file by a new download node: its time and the peak
// RSS it adds.
TimedRead timed_read(orvanta::util::testing::Loop& l, t::DownloadGrid& grid,
                     std::shared_ptr<const orvanta::CHKFileVerifierURI> verifycap,
                     std::shared_ptr<orvanta::IConsumer> consumer) {
  auto node = dl::DownloadNode::create(
      verifycap, grid.broker(), nullptr, {}, {},
      dl::DownloadStatus::create(verifycap->storage_index, verifycap->size), l.clock);
  TimedRead timed;
  const long before = status_kb("VmRSS");
  reset_peak_rss();
  const auto start = bench::Steady::now();
  auto r = t::run(l, node->read(std::move(consumer)));
  timed.seconds = bench::seconds_since(start);
  timed.added_peak_kb = status_kb("VmHWM") - before;
  timed.ok = r->ok();
  if (!timed.ok) std::printf("download failed: %s\n", r->text().c_str());
  return timed;
}

struct Result {
  bench::Rounds rounds;
  long added_peak_kb = 0;
  bool correct = true;
};

Result engine_download(orvanta::util::testing::Loop& l, t::DownloadGrid& grid, const t::TestFile& f,
                       const Bytes& expected_hash) {
  // The largest peak of the rounds.
  Result result;
  result.rounds = bench::rounds_of(
      ROUNDS, [] {},
      [&] {
        auto c = std::make_shared<HashingConsumer>();
        const TimedRead r = timed_read(l, grid, f.verifycap, c);
        result.correct =
            result.correct && r.ok && c->bytes == FILE_SIZE && c->hasher.digest() == expected_hash;
        result.added_peak_kb = std::max(result.added_peak_kb, r.added_peak_kb);
      });
  return result;
}

// Decrypts what it is given into a file.
class DecryptingFileConsumer final : public orvanta::IConsumer {
 public:
  DecryptingFileConsumer(BytesView key, const std::string& path)
      : decryptor_(orvanta::crypto::aes::create_decryptor(key)),
        out_(path, std::ios::binary | std::ios::trunc) {}
  uint64_t bytes = 0;
  void registerProducer(std::shared_ptr<orvanta::IProducer>, bool) override {}
  void write(BytesView d) override {
    buffer_.resize(d.size());
    orvanta::crypto::aes::decrypt_into(decryptor_, d, buffer_);
    out_.write(reinterpret_cast<const char*>(buffer_.data()),
               static_cast<std::streamsize>(d.size()));
    bytes += d.size();
  }
  void unregisterProducer() override {}
  void close() { out_.close(); }

 private:
  orvanta::crypto::aes::CipherContext decryptor_;
  std::ofstream out_;
  std::vector<uint8_t> buffer_;
};

void write_random_file(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr size_t CHUNK = 1 << 20;
  for (size_t done = 0; done < size; done += CHUNK) {
    const Bytes b =
        t::random_bytes(std::min(CHUNK, size - done), static_cast<uint32_t>(done / CHUNK));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
}

bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

struct UploaderClient final : im::IUploaderClient {
  std::shared_ptr<orvanta::IStorageBroker> broker;
  orvanta::SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  std::map<std::string, uint64_t> get_encoding_parameters() const override {
    return {{"k", K}, {"happy", 7}, {"n", N}};
  }
  std::shared_ptr<orvanta::IStorageBroker> get_storage_broker() const override { return broker; }
  const orvanta::SecretHolder& get_secret_holder() const override { return secrets; }
};

// The uploaded file's row; false when something failed.
bool uploaded_file_against_restore() {
  platform::testing::TempDir tmp;
  const std::string source = (tmp.path() / "file").string();
  write_random_file(source, UPLOADED_SIZE);
  const double mb = UPLOADED_SIZE / 1e6;

  orvanta::util::testing::Loop l;
  t::DownloadGrid grid(l.clock, N);
  UploaderClient client;
  client.broker = grid.fake_grid().broker;
  auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, l.clock);
  uploader->set_client(&client);
  uploader->start_service();
  const auto up_start = bench::Steady::now();
  auto up = l.spawn(uploader->upload(std::make_shared<im::FileHandle>(
      std::make_shared<std::ifstream>(source, std::ios::binary), Bytes("secret"))));
  l.io.restart();
  l.io.run();  // the encoder's jobs on the CPU pool
  const double up_seconds = bench::seconds_since(up_start);
  if (!up->ok()) {
    std::printf("upload failed: %s\n", up->text().c_str());
    return false;
  }
  auto cap = orvanta::CHKFileURI::init_from_string((*up->value)->get_uri());
  auto verifycap =
      std::dynamic_pointer_cast<const orvanta::CHKFileVerifierURI>(cap->get_verify_cap());
  malloc_trim(0);

  const std::string ours_out = (tmp.path() / "downloaded").string();
  // Each side restores into a file that does not exist yet.
  bool ours_ok = true;
  long added_peak_kb = 0;
  const bench::Rounds ours = bench::rounds_of(
      ROUNDS, [&] { std::filesystem::remove(ours_out); },
      [&] {
        auto consumer = std::make_shared<DecryptingFileConsumer>(cap->key, ours_out);
        const TimedRead down = timed_read(l, grid, verifycap, consumer);
        consumer->close();
        ours_ok = ours_ok && down.ok;
        added_peak_kb = std::max(added_peak_kb, down.added_peak_kb);
      });
  const bool ours_correct = ours_ok && same_file(source, ours_out);

  // The backup tool: a local repository holding the same file, restored.
  const bench::ResticRepo restic(tmp.path());
  if (restic.init().seconds < 0 || restic.backup(source).seconds < 0) {
    std::printf("restic is missing or failed (tools/install-deps installs it)\n");
    return false;
  }
  const std::string restored = (tmp.path() / "restored").string();
  bool restic_ok = true;
  long restic_peak_kb = 0;
  const bench::Rounds theirs = bench::rounds_of(
      ROUNDS, [&] { std::filesystem::remove_all(restored); },
      [&] {
        const bench::ProgramRun restore = restic.restore(restored);
        restic_ok = restic_ok && restore.seconds >= 0;
        restic_peak_kb = std::max(restic_peak_kb, restore.peak_rss_kb);
      });
  const bool restic_correct = restic_ok && same_file(source, restored + source);

  std::printf("upload and download of %zu MiB, %d of %d, default segments, in-process servers\n",
              UPLOADED_SIZE >> 20, K, N);
  std::printf("%-30s %7.1f MB/s (one run)  download/upload %5.2f\n", "upload", mb / up_seconds,
              up_seconds / ours.best);
  std::printf("%-30s %7.1f MB/s %5s  added peak RSS %6.1f MiB%s\n",
              "download (decrypted to a file)", mb / ours.best, ours.spread().c_str(),
              static_cast<double>(added_peak_kb) / 1024.0, ours_correct ? "" : "  WRONG BYTES");
  std::printf("%-30s %7.1f MB/s %5s  peak RSS %6.1f MiB%s\n", "restic restore", mb / theirs.best,
              theirs.spread().c_str(), static_cast<double>(restic_peak_kb) / 1024.0,
              restic_correct ? "" : "  WRONG BYTES");
  std::printf("%-30s %5.2f\n", "speed ours/restic", theirs.best / ours.best);
  return ours_correct && restic_correct;
}

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  const bool uploaded_ok = uploaded_file_against_restore();
  std::printf("\n");
  orvanta::util::testing::Loop l;
  t::DownloadGrid grid(l.clock, N);
  t::TestFile f = t::encode_test_file(t::random_bytes(FILE_SIZE, 42), K, N);
  grid.upload(f);
  const Bytes expected_hash = orvanta::util::crypttext_hash(f.data);
  // Keep only what the layout needs: the shares live in the servers' files.
  f.data = Bytes();
  f.blocks.clear();
  f.blocks.shrink_to_fit();
  f.block_tree_nodes.clear();
  malloc_trim(0);
  const double mb = FILE_SIZE / 1e6;

  std::printf("download of %zu MiB, %d of %d, %llu segments, in-process servers\n", FILE_SIZE >> 20,
              K, N, static_cast<unsigned long long>(f.sizes.num_segments));
  for (bool decode : {false, true}) {
    std::vector<int> shnums = decode ? std::vector<int>{4, 7, 9} : std::vector<int>{0, 1, 2};
    if (decode) {
      // Only shares that need the code's arithmetic are left.
      for (int s : {0, 1, 2, 3, 5, 6, 8}) grid.delete_share(f, s);
    }
    const bench::Rounds raw = raw_download(grid, f, shnums);
    const Result ours = engine_download(l, grid, f, expected_hash);
    std::printf(
        "%-30s %7.1f MB/s %5s  raw %7.1f MB/s %5s  speed ours/raw %5.2f  added peak RSS %6.1f "
        "MiB%s\n",
        decode ? "shares 4, 7, 9 (decoding)" : "shares 0, 1, 2 (systematic)", mb / ours.rounds.best,
        ours.rounds.spread().c_str(), mb / raw.best, raw.spread().c_str(),
        raw.best / ours.rounds.best, static_cast<double>(ours.added_peak_kb) / 1024.0,
        ours.correct ? "" : "  WRONG BYTES");
  }
  return uploaded_ok ? 0 : 1;
}
