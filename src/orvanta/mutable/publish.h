// Writing one new version of a mutable file: a full publish (every segment
// encrypted, erasure-coded and sent) or, in format 1, an in-place update of
// the segments a write touches. Every share goes out in one test-and-set
// call whose test is what the server map saw there, so a write lands only
// where nothing changed since; a failed test or a share the map did not
// know ends the publish with UncoordinatedWriteError. Loop thread only;
// encryption, coding and hashing run on the CPU pool.
//
//   Publish p(node, broker, map);
//   history->notify_publish(p.get_status(), data->get_size());
//   co_await p.publish(data);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/mutable/operation_status.h"
#include "orvanta/mutable/servermap.h"

namespace orvanta::mutable_ {

class PublishStatus : public IPublishStatus, public OperationStatusFields {
 public:
  struct Timings {
    std::map<ServerPtr, std::vector<double>, ServerLess> send_per_server;
    double encrypt = 0.0;
    double encode = 0.0;
    std::optional<double> setup, sign, pack, push, total;
  };

  explicit PublishStatus(double started);

  // ("?", "?") until known.
  std::pair<std::string, std::string> get_encoding() const;
  const std::shared_ptr<ServerMap>& get_servermap() const { return servermap_; }
  std::optional<uint64_t> get_size() const { return size_; }
  const Timings& timings() const { return timings_; }
  Timings& timings() { return timings_; }

  void set_encoding(int k, int n) { encoding_ = {k, n}; }
  void set_servermap(std::shared_ptr<ServerMap> map) { servermap_ = std::move(map); }
  void set_size(uint64_t size) { size_ = size; }
  void add_per_server_time(const ServerPtr& server, double elapsed) {
    timings_.send_per_server[server].push_back(elapsed);
  }
  void accumulate_encode_time(double t) { timings_.encode += t; }
  void accumulate_encrypt_time(double t) { timings_.encrypt += t; }

 private:
  std::optional<std::pair<int, int>> encoding_;
  std::shared_ptr<ServerMap> servermap_;
  std::optional<uint64_t> size_;
  Timings timings_;
};

// --- uploadables -------------------------------------------------------------------

// The contents of a publish read from a stream, from its start.
class MutableFileHandle : public IMutableUploadable {
 public:
  explicit MutableFileHandle(std::shared_ptr<std::istream> file);
  uint64_t get_size() const override;
  std::vector<Bytes> read(uint64_t length) override;
  void close() override {}
  uint64_t pos() const { return pos_; }

 private:
  std::shared_ptr<std::istream> file_;
  mutable std::optional<uint64_t> size_;
  uint64_t pos_ = 0;
};

// The contents of a publish held in memory.
class MutableData : public MutableFileHandle {
 public:
  explicit MutableData(Bytes data);
};

// The new bytes of an in-place update, from the start of the first segment
// it touches: the old bytes of that segment before the offset, the new
// data, then the old bytes of the last touched segment after it.
class TransformingUploadable : public IMutableUploadable {
 public:
  TransformingUploadable(Bytes new_data, uint64_t offset, uint64_t segment_size,
                         Bytes old_first_segment, Bytes old_last_segment);
  // offset + the new data's size.
  uint64_t get_size() const override { return offset_ + data_.size(); }
  std::vector<Bytes> read(uint64_t length) override;
  void close() override {}
  uint64_t pos() const { return pos_; }

 private:
  Bytes data_;
  uint64_t offset_;
  uint64_t segment_size_;
  Bytes old_first_;
  Bytes old_last_;
  uint64_t pos_ = 0;
};

// --- Publish -----------------------------------------------------------------------

class Publish : public std::enable_shared_from_this<Publish> {
 public:
  // `servermap` (absent for the first publish of a new file) must come from
  // a MODE_WRITE, MODE_CHECK or MODE_REPAIR update.
  Publish(std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
          std::shared_ptr<ServerMap> servermap);

  const std::shared_ptr<PublishStatus>& get_status() const { return status_; }

  // A full publish of `data` as the map's highest sequence number + 1.
  boost::asio::awaitable<void> publish(std::shared_ptr<IMutableUploadable> data);
  // An in-place update of `version` (format 1): `data` holds the new bytes
  // from the first touched segment, `blockhashes` every share number's old
  // block hash tree (all nodes).
  boost::asio::awaitable<void> update(std::shared_ptr<IMutableUploadable> data, uint64_t offset,
                                      std::map<int, std::vector<Hash>> blockhashes,
                                      Verinfo version);

 private:
  struct Writer;
  using WriterPtr = std::shared_ptr<Writer>;
  struct EncodedSegment;

  void refuse_without_keys() const;
  void setup_encoding(uint64_t offset, uint64_t segsize, uint64_t datalength, uint64_t upload_size);
  void place_homeless(const std::vector<ServerPtr>& servers);
  WriterPtr make_writer(const ServerPtr& server, int shnum, bool mdmf);
  boost::asio::awaitable<void> run(std::shared_ptr<IMutableUploadable> data);
  void check_can_go_on() const;
  Bytes read_segment(IMutableUploadable& data, uint64_t segnum);
  boost::asio::awaitable<EncodedSegment> code_segment(Bytes plain, uint64_t segnum);
  void put_segment(uint64_t segnum, EncodedSegment seg);
  // Format 1: the buffers the pushed segments' blocks are coded into, one
  // per share number that has a writer.
  boost::asio::awaitable<void> make_share_data();
  boost::asio::awaitable<void> push_segments(IMutableUploadable& data);
  boost::asio::awaitable<void> push_everything_else();
  boost::asio::awaitable<void> push_shares();
  boost::asio::awaitable<void> write_one(WriterPtr w);
  [[noreturn]] void ran_out(std::exception_ptr last) const;
  size_t shares_with_writers() const;

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<ServerMap> map_;
  platform::clock::Clock& clock_;
  std::shared_ptr<PublishStatus> status_;
  bool started_ = false;

  int format_ = SDMF_FORMAT;
  int k_ = 3;
  int n_ = 10;
  uint64_t seqnum_ = 1;
  uint64_t datalength_ = 0;
  uint64_t segsize_ = 0;
  uint64_t num_segments_ = 0;
  uint64_t first_segment_ = 0;
  uint64_t last_segment_ = 0;
  uint64_t tail_segsize_ = 0;
  std::set<ShareKey, ShareKeyLess> goal_;
  std::map<int, std::vector<WriterPtr>> writers_;
  std::set<ShareKey, ShareKeyLess> placed_;
  ServerSet bad_servers_;
  Bytes checkstring_;
  size_t outstanding_ = 0;
  bool surprised_ = false;
  std::map<int, std::vector<Bytes>> blockhashes_;
  // Format 1, by share number (null where no writer holds the share): each
  // pushed segment's salt and block, as the share lays them out.
  std::vector<std::shared_ptr<Bytes>> share_data_;
  std::vector<Bytes> sharehash_leaves_;
  Bytes root_hash_;
  Bytes verification_key_;  // DER, made with the signature
  std::optional<Verinfo> verinfo_;
  std::exception_ptr last_failure_;
  std::exception_ptr local_fault_;
  double push_started_ = 0.0;
};

}  // namespace orvanta::mutable_
