// The byte layouts of mutable shares, the writers that lay one share out
// and send it in one test-and-set call, and the reader of either format.
//
// Format 0 (one segment) begins with a 107-byte header:
//
//   0  format (0)     1  seqnum (8)     9  root hash (32)   41  IV (16)
//   57 k (1)          58 N (1)          59 segment size (8) 67  data length (8)
//   75 signature (4)  79 share hash chain (4)  83 block hash tree (4)
//   87 share data (4) 91 encrypted private key (8)          99  EOF (8)
//
// then verification key, signature, share hash chain, block hash tree, the
// one block and the encrypted private key, each running to the next offset.
//
// Format 1 (any number of segments) begins with a 123-byte header:
//
//   0  format (1)     1  seqnum (8)     9  root hash (32)   41  k (1)
//   42 N (1)          43 segment size (8)                   51  data length (8)
//   59 enc. private key (8, always 123) 67  share hash chain (8)
//   75 signature (8)  83 verification key (8)  91 end of verification key (8)
//   99 share data (8, always 2167)      107 block hash tree (8)  115 EOF (8)
//
// The key pieces share a fixed room from 123 to 2167; from 2167 each segment
// is a 16-byte salt and its block, then the block hash tree runs to EOF.
// All integers are unsigned big-endian.
//
// The checkstring (57 or 41 bytes: format, seqnum, root hash and, in format
// 0, the IV) is what test-and-set writes compare; the signed prefix (75 or
// 59 bytes) adds k, N, segment size and data length.
//
// Share bytes come from servers and are untrusted: the reader and
// unpack_share check k, N, the segment size, the order of the offsets and
// the region lengths before sizing anything from them, and refuse a
// violation with BadShareError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/mutable/common.h"

namespace orvanta::mutable_ {

inline constexpr uint64_t MAX_MUTABLE_SHARE_SIZE = 69105000000000000ULL;
inline constexpr uint64_t DEFAULT_MUTABLE_MAX_SEGMENT_SIZE = 131072;
inline constexpr uint64_t PRIVATE_KEY_SIZE = 1220;
inline constexpr uint64_t SIGNATURE_SIZE = 260;
inline constexpr uint64_t VERIFICATION_KEY_SIZE = 292;
inline constexpr uint64_t SHARE_HASH_CHAIN_SIZE = 272;

inline constexpr uint64_t SDMF_HEADER_SIZE = 107;
inline constexpr uint64_t SDMF_CHECKSTRING_SIZE = 57;
inline constexpr uint64_t SDMF_PREFIX_SIZE = 75;
inline constexpr uint64_t MDMF_HEADER_SIZE = 123;
inline constexpr uint64_t MDMF_CHECKSTRING_SIZE = 41;
inline constexpr uint64_t MDMF_PREFIX_SIZE = 59;
// Where format 1's share data starts: the header and the key room.
inline constexpr uint64_t MDMF_DATA_OFFSET = MDMF_HEADER_SIZE + PRIVATE_KEY_SIZE + SIGNATURE_SIZE +
                                             VERIFICATION_KEY_SIZE + SHARE_HASH_CHAIN_SIZE;
// One share hash chain entry: a 16-bit node index and the hash.
inline constexpr uint64_t SHARE_HASH_ENTRY_SIZE = 2 + HASH_SIZE;

// Offset name to value: "signature", "share_hash_chain", "block_hash_tree",
// "share_data", "enc_privkey", "EOF" and, in format 1, "verification_key"
// and "verification_key_end".
using Offsets = std::map<std::string, uint64_t>;

// One version of a mutable file. Equal when every field is; ordered by the
// fields in order, sequence number first.
struct Verinfo {
  uint64_t seqnum = 0;
  Bytes root_hash;
  std::optional<Bytes> salt;  // format 0's IV; absent in format 1
  uint64_t segsize = 0;
  uint64_t datalength = 0;
  int k = 0;
  int n = 0;
  Bytes prefix;  // the signed prefix
  Offsets offsets;
  friend bool operator==(const Verinfo&, const Verinfo&) = default;
  friend std::strong_ordering operator<=>(const Verinfo&, const Verinfo&) = default;
};

Bytes pack_sdmf_checkstring(uint64_t seqnum, BytesView root_hash, BytesView iv);
Bytes pack_mdmf_checkstring(uint64_t seqnum, BytesView root_hash);
Bytes pack_sdmf_prefix(uint64_t seqnum, BytesView root_hash, BytesView iv, int k, int n,
                       uint64_t segsize, uint64_t datalength);
Bytes pack_mdmf_prefix(uint64_t seqnum, BytesView root_hash, int k, int n, uint64_t segsize,
                       uint64_t datalength);

// The block size of the last segment: the block size when the data fills
// its segments exactly, else the tail raised to a multiple of k, over k.
uint64_t tail_block_size(uint64_t segsize, uint64_t datalength, int k);

// The fields of a format-0 header, read from its first 107 bytes as they
// stand: no check of the format number or of the values (BadShareError
// only when fewer than 107 bytes are given).
struct SDMFHeader {
  int version = 0;
  uint64_t seqnum = 0;
  Bytes root_hash;
  Bytes iv;
  int k = 0;
  int n = 0;
  uint64_t segsize = 0;
  uint64_t datalength = 0;
  Offsets offsets;
};
SDMFHeader unpack_header(BytesView data);

// A whole format-0 share.
struct SDMFShare {
  uint64_t seqnum = 0;
  Bytes root_hash;
  Bytes iv;
  int k = 0;
  int n = 0;
  uint64_t segsize = 0;
  uint64_t datalength = 0;
  Bytes verification_key;
  Bytes signature;
  std::map<int, Hash> share_hash_chain;
  std::vector<Hash> block_hash_tree;
  Bytes share_data;
  Bytes enc_privkey;
};
// UnknownVersionError for another format, NeedMoreDataError when `data`
// ends before EOF, BadShareError for a header or region that breaks the
// layout.
SDMFShare unpack_share(BytesView data);

// The checked header of a share of either format, as the reader keeps it.
struct ShareHeader {
  int version = 0;
  uint64_t seqnum = 0;
  Bytes root_hash;
  std::optional<Bytes> salt;
  int k = 0;
  int n = 0;
  uint64_t segsize = 0;
  uint64_t datalength = 0;
  uint64_t num_segments = 0;
  uint64_t block_size = 0;
  uint64_t tail_block_size = 0;
  Bytes prefix;
  Offsets offsets;
};
// Parses and checks a header from the first bytes of a share (107 for
// format 0, 123 for format 1): UnknownVersionError for another format,
// BadShareError for a short header, LayoutInvalid for values that break the
// layout.
ShareHeader parse_share_header(BytesView data);

// --- writers -------------------------------------------------------------------

// What both writers are built from.
struct SlotWriteParams {
  ShareNum shnum;
  StorageServerPtr storage_server;
  StorageIndex storage_index;
  SlotSecrets secrets;
  uint64_t seqnum = 0;
  int k = 0;
  int n = 0;
  uint64_t segsize = 0;
  uint64_t datalength = 0;
};

// The writer of one format-0 share. It keeps the pieces in memory and sends
// the whole share in finish_publishing. The writer must outlive the
// awaitable that finish_publishing returns.
class SDMFSlotWriteProxy final : public IMutableSlotWriter {
 public:
  // LayoutInvalid unless the segment size is the data length raised to a
  // multiple of k, with 1 <= k <= N.
  explicit SDMFSlotWriteProxy(SlotWriteParams params);

  // The server record this writer's share goes to; the publisher keeps it.
  ServerPtr server;

  void set_checkstring(std::variant<uint64_t, Bytes> seqnum_or_checkstring,
                       std::optional<Bytes> root_hash = std::nullopt,
                       std::optional<Bytes> salt = std::nullopt) override;
  // The checkstring of the current test; empty when none is set.
  Bytes get_checkstring() const override;
  void put_block(Bytes data, uint64_t segnum, Bytes salt) override;
  // For an empty file: the IV, and empty share data.
  void put_salt(Bytes salt);
  void put_encprivkey(Bytes encprivkey) override;
  void put_blockhashes(std::vector<Hash> blockhashes) override;
  void put_sharehashes(std::map<int, Hash> sharehashes) override;
  void put_root_hash(Bytes root_hash);
  Bytes get_signable() const override;
  void put_signature(Bytes signature) override;
  void put_verification_key(Bytes verification_key) override;
  boost::asio::awaitable<TestAndWriteResult> finish_publishing() override;
  Verinfo get_verinfo() const;

 private:
  Offsets offsets() const;

  SlotWriteParams p_;
  std::optional<EqualityTest> test_;
  std::optional<Bytes> share_data_, encprivkey_, blockhashes_, sharehashes_, root_hash_, iv_,
      signature_, verification_key_;
};

// The writer of one format-1 share. The puts queue write vectors and fix
// the offsets as they go, which forces their order (blocks, encrypted
// private key, block hash tree, share hash chain, root hash, signature,
// verification key); finish_publishing sends the queue in one call. Once
// a send has landed, later sends carry the header alone; a send after one
// that did not land is refused (its pieces are gone with it). The writer
// must outlive the awaitable that finish_publishing returns.
class MDMFSlotWriteProxy final : public IMutableSlotWriter {
 public:
  // LayoutInvalid unless 1 <= k <= N, shnum < N and the segment size is a
  // nonzero multiple of k.
  explicit MDMFSlotWriteProxy(SlotWriteParams params);

  ServerPtr server;

  void set_checkstring(std::variant<uint64_t, Bytes> seqnum_or_checkstring,
                       std::optional<Bytes> root_hash = std::nullopt,
                       std::optional<Bytes> salt = std::nullopt) override;
  // The checkstring this writer will leave on the server: the new sequence
  // number and the root hash (zeros until put_root_hash).
  Bytes get_checkstring() const override;
  void put_block(Bytes data, uint64_t segnum, Bytes salt) override;
  // put_block of the salt and the block joined, which is kept as it is.
  void put_salted_block(Bytes salt_and_block, uint64_t segnum);
  // The blocks of segments `first` to `last` at once, each behind its salt,
  // laid out as in the share: one write instead of one per block. Writers
  // of the same share on other servers may hold the same buffer; each
  // sends it, the last without a copy.
  void put_share_data(std::shared_ptr<Bytes> salted_blocks, uint64_t first, uint64_t last);
  void put_encprivkey(Bytes encprivkey) override;
  void put_blockhashes(std::vector<Hash> blockhashes) override;
  void put_sharehashes(std::map<int, Hash> sharehashes) override;
  void put_root_hash(Bytes root_hash);
  Bytes get_signable() const override;
  void put_signature(Bytes signature) override;
  void put_verification_key(Bytes verification_key) override;
  boost::asio::awaitable<TestAndWriteResult> finish_publishing() override;
  Verinfo get_verinfo() const;

 private:
  Offsets offsets() const;

  SlotWriteParams p_;
  uint64_t num_segments_ = 0;
  uint64_t block_size_ = 0;
  uint64_t tail_block_size_ = 0;
  std::optional<EqualityTest> test_;
  bool written_ = false;
  bool queue_sent_ = false;  // the queued writes went with a send
  Bytes root_hash_;
  bool have_root_hash_ = false;
  DataVector writes_;
  std::shared_ptr<Bytes> share_data_;  // from put_share_data
  uint64_t share_data_offset_ = 0;
  uint64_t block_hash_tree_offset_ = 0;
  std::optional<uint64_t> share_hash_chain_offset_, signature_offset_, verification_key_offset_,
      verification_key_end_, eof_offset_;
};

// --- reader --------------------------------------------------------------------

// The reader of one share of either format. Reads are answered from the
// bytes given at construction when they cover them (or are the whole
// share), else by one slot_readv per getter. The reader must outlive the
// awaitables of its getters.
class MDMFSlotReadProxy {
 public:
  MDMFSlotReadProxy(StorageServerPtr storage_server, StorageIndex storage_index, ShareNum shnum,
                    std::optional<Bytes> data = std::nullopt, bool data_is_everything = false);
  virtual ~MDMFSlotReadProxy() = default;

  ShareNum shnum() const { return shnum_; }
  ServerPtr server;

  // (block, salt) of segment `segnum`; LayoutInvalid past the last one.
  boost::asio::awaitable<std::pair<Bytes, Bytes>> get_block_and_salt(uint64_t segnum);
  // The same read as the share stores it, so that the block is not copied
  // out: in format 1 the salt and the block in one buffer, the block at
  // `block_at` (16); in format 0 the block alone (at 0).
  struct StoredBlock {
    Bytes stored;
    size_t block_at = 0;
    Bytes salt;
  };
  boost::asio::awaitable<StoredBlock> get_stored_block(uint64_t segnum);
  // Every node of the block hash tree; nothing is read for an empty `needed`.
  boost::asio::awaitable<std::vector<Hash>> get_blockhashes(
      std::optional<std::set<int>> needed = std::nullopt);
  // The share hash chain; nothing is read for an empty `needed`.
  boost::asio::awaitable<std::map<int, Hash>> get_sharehashes(
      std::optional<std::set<int>> needed = std::nullopt);
  boost::asio::awaitable<Bytes> get_encprivkey();
  boost::asio::awaitable<Bytes> get_signature();
  boost::asio::awaitable<Bytes> get_verification_key();
  boost::asio::awaitable<Verinfo> get_verinfo();
  boost::asio::awaitable<uint64_t> get_num_segments();

 protected:
  // Every byte the reader uses comes through here: the ranges of this share,
  // answered as a map from share number to one byte string per range.
  virtual boost::asio::awaitable<std::map<ShareNum, ReadData>> read(ReadVector readv);

 private:
  boost::asio::awaitable<void> read_header();
  // The ranges, each answered with exactly its length (BadShareError
  // otherwise); zero-length ranges are not asked for.
  boost::asio::awaitable<std::vector<Bytes>> read_exact(ReadVector readv);
  boost::asio::awaitable<ReadData> fetch(ReadVector readv);
  boost::asio::awaitable<Bytes> region(uint64_t start, uint64_t end);

  StorageServerPtr storage_server_;
  StorageIndex storage_index_;
  ShareNum shnum_;
  std::optional<Bytes> data_;
  bool data_is_everything_;
  std::optional<ShareHeader> header_;
};

}  // namespace orvanta::mutable_
