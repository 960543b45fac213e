/*
 * Packs and parses mutable shares in two formats: format 0 has one block and its salt in the
 * header, format 1 has many segments with each salt stored before its block. A writer is fed the
 * pieces, works out their offsets and sends them in one test-and-write call guarded by a
 * checkstring. The format-1 writer places its key pieces end to end, so they must be put in order:
 * private key, share hash chain, signature, verification key. The reader loads and checks the
 * header once, then cuts out pieces by its offsets.
 */
#include "orvanta/mutable/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orvanta::mutable_ {

namespace {

// Appends the low `width` bytes of v, most significant first: 0x0102 at width 2 gives 01 02.
// Higher bytes are dropped silently, so callers must check the range first.
void put_uint(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of put_uint. It does no bounds check of its own: the caller must have made sure that
// at + width lies within b.
uint64_t get_uint(BytesView b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// The start shared by both formats: 1 byte of version, 8 of sequence number and 32 of root hash,
// 41 bytes in all. Format 0 appends its 16-byte salt to this, making 57.
Bytes pack_checkstring(int version, uint64_t seqnum, BytesView root_hash) {
  if (root_hash.size() != HASH_SIZE)
    throw LayoutInvalid(fmt::format("hashes and salts must be exactly {} bytes", HASH_SIZE));
  Bytes out;
  out.push_back(static_cast<uint8_t>(version));
  put_uint(out, seqnum, 8);
  out.append(root_hash);
  return out;
}

// These 18 bytes follow the checkstring and complete the signed prefix. k and N are cut to one
// byte each without a check here; the writers bound them beforehand with check_encoding.
void put_params(Bytes& out, int k, int n, uint64_t segsize, uint64_t datalength) {
  out.push_back(static_cast<uint8_t>(k));
  out.push_back(static_cast<uint8_t>(n));
  put_uint(out, segsize, 8);
  put_uint(out, datalength, 8);
}

void check_salt(BytesView salt) {
  if (salt.size() != SALT_SIZE)
    throw LayoutInvalid(
        fmt::format("salts must be exactly {} bytes, not {} bytes", SALT_SIZE, salt.size()));
}

void check_hash(BytesView h) {
  if (h.size() != HASH_SIZE)
    throw LayoutInvalid(fmt::format("hashes and salts must be exactly {} bytes", HASH_SIZE));
}

void check_encoding(int k, int n) {
  if (k < 1 || k > n || n > static_cast<int>(MAX_BUCKETS))
    throw LayoutInvalid(fmt::format("k={} N={}: need 1 <= k <= N <= {}", k, n, MAX_BUCKETS));
}

// The hashes go end to end with no index, so a node's position in the vector is its only identity
// and the order must be kept.
Bytes join_hashes(const std::vector<Hash>& hashes) {
  Bytes out;
  out.reserve(hashes.size() * HASH_SIZE);
  for (const auto& h : hashes) {
    check_hash(h);
    out.append(h);
  }
  return out;
}

// The 34-byte entries, sorted by node index.
Bytes pack_share_hash_chain(const std::map<int, Hash>& chain) {
  Bytes out;
  for (const auto& [i, h] : chain) {
    // The index is stored in two bytes, so a larger one would be truncated and name another node.
    if (i < 0 || i > 0xffff)
      throw LayoutInvalid(fmt::format("share hash tree node index {} is out of range", i));
    check_hash(h);
    put_uint(out, static_cast<uint64_t>(i), 2);
    out.append(h);
  }
  return out;
}

// Reads 34-byte entries, a 2-byte index and then a 32-byte hash. Empty input gives an empty map,
// and if an index occurs twice the later entry wins.
std::map<int, Hash> unpack_share_hash_chain(BytesView b) {
  if (b.size() % SHARE_HASH_ENTRY_SIZE != 0)
    throw BadShareError(
        fmt::format("hash chain is {} bytes, not multiple of {}", b.size(), SHARE_HASH_ENTRY_SIZE));
  std::map<int, Hash> out;
  for (size_t at = 0; at < b.size(); at += SHARE_HASH_ENTRY_SIZE)
    out[static_cast<int>(get_uint(b, at, 2))] = Bytes(b.substr(at + 2, HASH_SIZE));
  return out;
}

// The inverse of join_hashes: 96 bytes give three hashes in stored order, and empty input gives
// none.
std::vector<Hash> unpack_block_hash_tree(BytesView b) {
  if (b.size() % HASH_SIZE != 0)
    throw BadShareError(
        fmt::format("block_hash_tree is {} bytes, not multiple of {}", b.size(), HASH_SIZE));
  std::vector<Hash> out;
  out.reserve(b.size() / HASH_SIZE);
  for (size_t at = 0; at < b.size(); at += HASH_SIZE) out.emplace_back(b.substr(at, HASH_SIZE));
  return out;
}

// x raised to the next multiple of k, or none when that overflows.
std::optional<uint64_t> round_up(uint64_t x, uint64_t k) {
  uint64_t r = x % k;
  if (r == 0) return x;
  uint64_t up = k - r;
  if (x > UINT64_MAX - up) return std::nullopt;
  return x + up;
}

// a * b + c, or none when that overflows.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t m = 0;
  if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &m)) return std::nullopt;
  return m;
}

// Adds the remainder's one after dividing, because the usual a + b - 1 could overflow. 25 bytes in
// segments of 12 make 3 segments.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The bytes of the share data region of format 1: every segment's salt and
// block. None when it does not fit in 64 bits.
std::optional<uint64_t> mdmf_data_size(uint64_t num_segments, uint64_t block_size,
                                       uint64_t tail_block_size) {
  // Without this case num_segments - 1 below would wrap around.
  if (num_segments == 0) return 0;
  if (block_size > UINT64_MAX - SALT_SIZE || tail_block_size > UINT64_MAX - SALT_SIZE)
    return std::nullopt;
  // The last segment is counted apart because its block may be shorter. With 3 segments, blocks of
  // 4 and a tail block of 1, this is 20 * 2 + 17 = 57 bytes.
  auto full = mul_add(block_size + SALT_SIZE, num_segments - 1, tail_block_size + SALT_SIZE);
  return full;
}

// The order here is the order of the table in the header and also of the pieces in the share. The
// first four offsets are stored in 4 bytes and the last two in 8, so moving a name changes the
// format.
constexpr std::array<const char*, 6> SDMF_OFFSET_NAMES = {
    "signature", "share_hash_chain", "block_hash_tree", "share_data", "enc_privkey", "EOF"};
// Eight offsets of 8 bytes each, again in both table and share order. The verification key has an
// end offset of its own because a gap may lie between it and the fixed start of the share data.
constexpr std::array<const char*, 8> MDMF_OFFSET_NAMES = {
    "enc_privkey",          "share_hash_chain", "signature",       "verification_key",
    "verification_key_end", "share_data",       "block_hash_tree", "EOF"};

// Refuses offsets that are not in the order of `names` or pass the largest
// share.
void check_order(const Offsets& o, uint64_t first, const char* const* names, size_t count) {
  uint64_t prev = first;
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = o.at(names[i]);
    // Equal neighbours are allowed, since a piece may be empty. Once this passes, a later offset
    // minus an earlier one cannot wrap, and the parsers subtract on that ground.
    if (v < prev || v > MAX_MUTABLE_SHARE_SIZE)
      throw LayoutInvalid(fmt::format("offset {} = {} is out of order", names[i], v));
    prev = v;
  }
}

void check_equal(const char* what, uint64_t got, uint64_t want) {
  if (got != want) throw LayoutInvalid(fmt::format("{} is {}, not {}", what, got, want));
}

}  // namespace

Bytes pack_sdmf_checkstring(uint64_t seqnum, BytesView root_hash, BytesView iv) {
  check_salt(iv);
  Bytes out = pack_checkstring(SDMF_VERSION, seqnum, root_hash);
  out.append(iv);
  return out;
}

Bytes pack_mdmf_checkstring(uint64_t seqnum, BytesView root_hash) {
  return pack_checkstring(MDMF_VERSION, seqnum, root_hash);
}

// The bytes that get signed in format 0: the 57-byte checkstring and 18 bytes of parameters, 75 in
// all. The offset table stays outside the signature.
Bytes pack_sdmf_prefix(uint64_t seqnum, BytesView root_hash, BytesView iv, int k, int n,
                       uint64_t segsize, uint64_t datalength) {
  Bytes out = pack_sdmf_checkstring(seqnum, root_hash, iv);
  put_params(out, k, n, segsize, datalength);
  return out;
}

// The signed bytes of format 1, 41 + 18 = 59. Salts are not among them, since they are stored with
// the blocks.
Bytes pack_mdmf_prefix(uint64_t seqnum, BytesView root_hash, int k, int n, uint64_t segsize,
                       uint64_t datalength) {
  Bytes out = pack_mdmf_checkstring(seqnum, root_hash);
  put_params(out, k, n, segsize, datalength);
  return out;
}

// The size of the last segment's block. With segments of 12 and k = 3, 25 bytes leave a tail of 1,
// which is padded to 3 and gives a block of 1; 24 bytes leave no tail, so the last block is a full
// 4. k must be at least 1.
uint64_t tail_block_size(uint64_t segsize, uint64_t datalength, int k) {
  const auto kk = static_cast<uint64_t>(k);
  uint64_t tail = segsize == 0 ? 0 : datalength % segsize;
  if (tail == 0) return segsize / kk;
  return *round_up(tail, kk) / kk;  // tail < segsize, a multiple of k: no overflow
}

// Reads the fixed format-0 fields and checks nothing but the length: version, k and offsets come
// back as stored. Code that goes on to divide by k or cut by the offsets should use
// parse_share_header instead.
SDMFHeader unpack_header(BytesView data) {
  if (data.size() < SDMF_HEADER_SIZE)
    throw BadShareError(fmt::format("header is {} bytes, not {}", data.size(), SDMF_HEADER_SIZE));
  SDMFHeader h;
  h.version = data[0];
  h.seqnum = get_uint(data, 1, 8);
  h.root_hash = Bytes(data.substr(9, HASH_SIZE));
  h.iv = Bytes(data.substr(41, SALT_SIZE));
  h.k = data[57];
  h.n = data[58];
  h.segsize = get_uint(data, 59, 8);
  h.datalength = get_uint(data, 67, 8);
  size_t at = 75;
  for (size_t i = 0; i < SDMF_OFFSET_NAMES.size(); ++i) {
    const int width = i < 4 ? 4 : 8;
    h.offsets[SDMF_OFFSET_NAMES[i]] = get_uint(data, at, width);
    at += static_cast<size_t>(width);
  }
  return h;
}

// Reads the header of either format and refuses one whose numbers contradict each other, so that
// later code can divide by k and subtract offsets without checks of its own. It needs just the
// header bytes: whether the share really reaches its EOF offset is not checked here.
ShareHeader parse_share_header(BytesView data) {
  if (data.empty()) throw BadShareError("empty share");
  ShareHeader h;
  h.version = data[0];
  // The version comes before the length check, because the header size depends on it.
  if (h.version != SDMF_VERSION && h.version != MDMF_VERSION)
    throw UnknownVersionError(
        fmt::format("You asked me to read mutable file version {}, but I only understand {} and {}",
                    h.version, SDMF_VERSION, MDMF_VERSION));
  const bool sdmf = h.version == SDMF_VERSION;
  const uint64_t header_size = sdmf ? SDMF_HEADER_SIZE : MDMF_HEADER_SIZE;
  if (data.size() < header_size)
    throw BadShareError(fmt::format("header is {} bytes, not {}", data.size(), header_size));
  h.seqnum = get_uint(data, 1, 8);
  h.root_hash = Bytes(data.substr(9, HASH_SIZE));
  size_t at = 41;
  if (sdmf) {
    h.salt = Bytes(data.substr(41, SALT_SIZE));
    at = 57;
  }
  h.k = data[at];
  h.n = data[at + 1];
  h.segsize = get_uint(data, at + 2, 8);
  h.datalength = get_uint(data, at + 10, 8);
  // Kept as the share's own bytes, so a signature is checked against exactly what was stored: the
  // first 75 bytes in format 0, the first 59 in format 1.
  h.prefix = Bytes(data.substr(0, at + 18));
  at += 18;
  if (sdmf) {
    for (size_t i = 0; i < SDMF_OFFSET_NAMES.size(); ++i) {
      const int width = i < 4 ? 4 : 8;
      h.offsets[SDMF_OFFSET_NAMES[i]] = get_uint(data, at, width);
      at += static_cast<size_t>(width);
    }
  } else {
    for (const char* name : MDMF_OFFSET_NAMES) {
      h.offsets[name] = get_uint(data, at, 8);
      at += 8;
    }
  }

  // This must come before the divisions by k below.
  if (h.k == 0) throw LayoutInvalid("k is 0");
  if (h.k > h.n) throw LayoutInvalid(fmt::format("k={} is more than N={}", h.k, h.n));
  if (h.segsize == 0 && h.datalength > 0)
    throw LayoutInvalid(fmt::format("segment size is 0 with {} bytes of data", h.datalength));
  // This bound also has to precede the rounding below, whose results are dereferenced without a
  // test for overflow.
  if (h.datalength > MAX_MUTABLE_SHARE_SIZE * static_cast<uint64_t>(h.k))
    throw LayoutInvalid(fmt::format("data length {} is too large", h.datalength));
  const auto k = static_cast<uint64_t>(h.k);
  h.block_size = h.segsize / k;
  h.tail_block_size = tail_block_size(h.segsize, h.datalength, h.k);
  const Offsets& o = h.offsets;
  if (sdmf) {
    // Format 0 has a single segment, so its size is the data length padded to a multiple of k: 10
    // bytes with k = 3 need a segment size of 12. Empty data gives 0 and no segments.
    check_equal("segment size", h.segsize, *round_up(h.datalength, k));
    h.num_segments = h.datalength == 0 && h.segsize == 0 ? 0 : 1;
    check_order(o, SDMF_HEADER_SIZE, SDMF_OFFSET_NAMES.data(), SDMF_OFFSET_NAMES.size());
    // Safe from wrapping because check_order has just put share_data at or before enc_privkey.
    check_equal("share data length", o.at("enc_privkey") - o.at("share_data"), h.block_size);
  } else {
    if (h.segsize % k != 0)
      throw LayoutInvalid(fmt::format("segment size {} is not a multiple of k={}", h.segsize, k));
    // A segment size of 0 was accepted above just for empty data, so 0 segments is right and the
    // division by zero is avoided.
    h.num_segments = h.segsize == 0 ? 0 : ceil_div(h.datalength, h.segsize);
    // Two offsets are fixed by the format, so they must match exactly rather than merely be in
    // order.
    check_equal("encrypted private key offset", o.at("enc_privkey"), MDMF_HEADER_SIZE);
    check_equal("share data offset", o.at("share_data"), MDMF_DATA_OFFSET);
    check_order(o, MDMF_HEADER_SIZE, MDMF_OFFSET_NAMES.data(), MDMF_OFFSET_NAMES.size());
    auto size = mdmf_data_size(h.num_segments, h.block_size, h.tail_block_size);
    if (!size) throw LayoutInvalid("share data size does not fit in 64 bits");
    // The blocks and salts must fill the region exactly. This lets the reader compute a segment's
    // position from its number and stay inside the region.
    check_equal("share data length", o.at("block_hash_tree") - o.at("share_data"), *size);
  }
  return h;
}

// Splits a whole format-0 share into its pieces. The header is checked first, so a share that is
// merely cut short can be told from a bad one: it raises NeedMoreDataError with the total size and
// the place and length of the encrypted private key. Bytes after EOF are ignored.
SDMFShare unpack_share(BytesView data) {
  if (data.size() < SDMF_HEADER_SIZE)
    throw BadShareError(fmt::format("header is {} bytes, not {}", data.size(), SDMF_HEADER_SIZE));
  if (data[0] != SDMF_VERSION)
    throw UnknownVersionError(fmt::format(
        "got mutable share version {}, but I only understand version {}", data[0], SDMF_VERSION));
  ShareHeader h = parse_share_header(data);
  const Offsets& o = h.offsets;
  const uint64_t eof = o.at("EOF");
  if (data.size() < eof)
    throw NeedMoreDataError(eof, o.at("enc_privkey"), eof - o.at("enc_privkey"));
  auto piece = [&](const char* from, const char* to) {
    return data.substr(o.at(from), o.at(to) - o.at(from));
  };
  SDMFShare s;
  s.seqnum = h.seqnum;
  s.root_hash = h.root_hash;
  // The salt is present because the version test above let only format 0 through.
  s.iv = *h.salt;
  s.k = h.k;
  s.n = h.n;
  s.segsize = h.segsize;
  s.datalength = h.datalength;
  // The verification key has no offset of its own in format 0: it starts right after the header
  // and runs up to the signature.
  s.verification_key = Bytes(data.substr(SDMF_HEADER_SIZE, o.at("signature") - SDMF_HEADER_SIZE));
  s.signature = Bytes(piece("signature", "share_hash_chain"));
  s.share_hash_chain = unpack_share_hash_chain(piece("share_hash_chain", "block_hash_tree"));
  s.block_hash_tree = unpack_block_hash_tree(piece("block_hash_tree", "share_data"));
  s.share_data = Bytes(piece("share_data", "enc_privkey"));
  s.enc_privkey = Bytes(piece("enc_privkey", "EOF"));
  return s;
}

// --- format-0 writer -------------------------------------------------------------

SDMFSlotWriteProxy::SDMFSlotWriteProxy(SlotWriteParams params) : p_(std::move(params)) {
  check_encoding(p_.k, p_.n);
  // The segment size must already be padded when it arrives: 10 bytes with k = 3 need 12. A
  // rounding that overflows is refused along with a wrong size.
  auto want = round_up(p_.datalength, static_cast<uint64_t>(p_.k));
  if (!want || p_.segsize != *want)
    throw LayoutInvalid(
        fmt::format("segment size {} must be the data length {} raised to a multiple of k={}",
                    p_.segsize, p_.datalength, p_.k));
}

// Sets what the server must hold for the write to apply. With both a root hash and a salt the
// first argument must be a sequence number, and the string is packed from the three; otherwise it
// must be the finished string.
void SDMFSlotWriteProxy::set_checkstring(std::variant<uint64_t, Bytes> seqnum_or_checkstring,
                                         std::optional<Bytes> root_hash,
                                         std::optional<Bytes> salt) {
  Bytes checkstring;
  if (root_hash && salt) {
    const auto* seqnum = std::get_if<uint64_t>(&seqnum_or_checkstring);
    if (!seqnum) throw TypeError("a checkstring from a root hash and salt needs a sequence number");
    checkstring = pack_sdmf_checkstring(*seqnum, *root_hash, *salt);
  } else {
    const auto* given = std::get_if<Bytes>(&seqnum_or_checkstring);
    if (!given) throw TypeError("a sequence number needs a root hash and a salt");
    checkstring = *given;
  }
  test_ = EqualityTest{0, checkstring.size(), checkstring};
}

Bytes SDMFSlotWriteProxy::get_checkstring() const { return test_ ? test_->specimen : Bytes(); }

// Takes the block and its salt together and replaces whatever was put before. Nothing is sent
// until finish_publishing, so the order of the put calls is free in this writer.
void SDMFSlotWriteProxy::put_block(Bytes data, uint64_t segnum, Bytes salt) {
  if (segnum != 0) throw LayoutInvalid("SDMF files have only one segment");
  check_salt(salt);
  const uint64_t block_size = p_.segsize / static_cast<uint64_t>(p_.k);
  if (data.size() != block_size)
    throw LayoutInvalid(fmt::format("the block is {} bytes, not {}", data.size(), block_size));
  share_data_ = std::move(data);
  iv_ = std::move(salt);
}

// Sets the salt with an empty block, replacing any block put earlier. The block then counts as
// put, so finish_publishing does not report it missing.
void SDMFSlotWriteProxy::put_salt(Bytes salt) {
  check_salt(salt);
  share_data_ = Bytes();
  iv_ = std::move(salt);
}

void SDMFSlotWriteProxy::put_encprivkey(Bytes encprivkey) { encprivkey_ = std::move(encprivkey); }

void SDMFSlotWriteProxy::put_blockhashes(std::vector<Hash> blockhashes) {
  blockhashes_ = join_hashes(blockhashes);
}

void SDMFSlotWriteProxy::put_sharehashes(std::map<int, Hash> sharehashes) {
  sharehashes_ = pack_share_hash_chain(sharehashes);
}

void SDMFSlotWriteProxy::put_root_hash(Bytes root_hash) {
  check_hash(root_hash);
  root_hash_ = std::move(root_hash);
}

Bytes SDMFSlotWriteProxy::get_signable() const {
  if (!root_hash_)
    throw LayoutInvalid("You need to set the root hash before getting something to sign");
  if (!iv_) throw LayoutInvalid("You need to put the salt before getting something to sign");
  return pack_sdmf_prefix(p_.seqnum, *root_hash_, *iv_, p_.k, p_.n, p_.segsize, p_.datalength);
}

void SDMFSlotWriteProxy::put_signature(Bytes signature) { signature_ = std::move(signature); }

void SDMFSlotWriteProxy::put_verification_key(Bytes verification_key) {
  verification_key_ = std::move(verification_key);
}

// Lays the pieces end to end after the header. Their sizes decide the offsets, so the result
// changes with each put and is final only once the last piece is in. finish_publishing appends the
// pieces in this same order.
Offsets SDMFSlotWriteProxy::offsets() const {
  Offsets o;
  // Pieces not put yet count as empty.
  auto size = [](const std::optional<Bytes>& piece) { return piece ? piece->size() : 0; };
  uint64_t at = SDMF_HEADER_SIZE + size(verification_key_);
  auto next = [&](const char* name, const std::optional<Bytes>& piece) {
    o[name] = at;
    at += size(piece);
  };
  next("signature", signature_);
  next("share_hash_chain", sharehashes_);
  next("block_hash_tree", blockhashes_);
  next("share_data", share_data_);
  next("enc_privkey", encprivkey_);
  o["EOF"] = at;
  return o;
}

boost::asio::awaitable<TestAndWriteResult> SDMFSlotWriteProxy::finish_publishing() {
  // A piece that was put but is empty passes; one that was never put is named in the error. The
  // root hash and salt are checked by get_signable below.
  const std::pair<const char*, const std::optional<Bytes>*> pieces[] = {
      {"share data", &share_data_},        {"encrypted private key", &encprivkey_},
      {"signature", &signature_},          {"verification key", &verification_key_},
      {"share hash chain", &sharehashes_}, {"block hash tree", &blockhashes_}};
  for (const auto& [what, piece] : pieces)
    if (!*piece) throw LayoutInvalid(fmt::format("You must put the {} before publishing", what));
  const Offsets o = offsets();
  // Offsets only grow along the share, so share_data bounds the four that are stored in 4 bytes.
  // The last two have 8 bytes and need no such limit.
  if (o.at("signature") > UINT32_MAX || o.at("share_data") > UINT32_MAX)
    throw LayoutInvalid("the pieces before the share data pass the 32-bit offsets");

  // The 75-byte prefix and the 32-byte table (4 * 4 + 2 * 8) form the 107-byte header that
  // offsets() counts from.
  Bytes share = get_signable();
  for (size_t i = 0; i < SDMF_OFFSET_NAMES.size(); ++i)
    put_uint(share, o.at(SDMF_OFFSET_NAMES[i]), i < 4 ? 4 : 8);
  share.reserve(o.at("EOF"));
  for (const auto* piece :
       {&verification_key_, &signature_, &sharehashes_, &blockhashes_, &share_data_, &encprivkey_})
    share.append(**piece);

  ClientTestAndWriteVectors tw;
  // With no checkstring set, the test asks that one byte at offset 0 compare equal to an empty
  // string, which holds where the share does not exist yet. A share already there makes the write
  // fail instead of being overwritten.
  tw.test.push_back(test_ ? *test_ : EqualityTest{0, 1, Bytes()});
  tw.write.push_back({0, std::move(share)});
  ClientTestAndWriteVectorsForShares vectors;
  vectors.emplace(p_.shnum, std::move(tw));
  // Named before the co_await (see deferredutil.h on aggregate temporaries).
  ReadVector readv{{0, SDMF_CHECKSTRING_SIZE}};
  auto call = p_.storage_server->slot_testv_and_readv_and_writev(
      p_.storage_index, p_.secrets, std::move(vectors), std::move(readv));
  co_return co_await std::move(call);
}

// get_signable throws until the root hash and the salt are set, so this needs them too. The
// offsets count pieces not yet put as empty.
Verinfo SDMFSlotWriteProxy::get_verinfo() const {
  return Verinfo{p_.seqnum,     root_hash_.value_or(Bytes()),
                 iv_,           p_.segsize,
                 p_.datalength, p_.k,
                 p_.n,          get_signable(),
                 offsets()};
}

// --- format-1 writer -------------------------------------------------------------

MDMFSlotWriteProxy::MDMFSlotWriteProxy(SlotWriteParams params) : p_(std::move(params)) {
  check_encoding(p_.k, p_.n);
  if (p_.shnum.value() >= p_.n)
    throw LayoutInvalid(fmt::format("share number {} is not below N={}", p_.shnum.value(), p_.n));
  const auto k = static_cast<uint64_t>(p_.k);
  if (p_.segsize == 0 || p_.segsize % k != 0)
    throw LayoutInvalid(
        fmt::format("segment size {} must be a nonzero multiple of k={}", p_.segsize, k));
  // For 25 bytes, segments of 12 and k = 3: three segments, blocks of 4, a tail block of 1. The
  // data takes 57 bytes, so the block hash tree starts 57 past MDMF_DATA_OFFSET, and its place is
  // known before a block arrives.
  num_segments_ = ceil_div(p_.datalength, p_.segsize);
  block_size_ = p_.segsize / k;
  tail_block_size_ = tail_block_size(p_.segsize, p_.datalength, p_.k);
  auto size = mdmf_data_size(num_segments_, block_size_, tail_block_size_);
  if (!size || *size > MAX_MUTABLE_SHARE_SIZE - MDMF_DATA_OFFSET)
    throw LayoutInvalid(fmt::format("a share of {} bytes of data is too large", p_.datalength));
  block_hash_tree_offset_ = MDMF_DATA_OFFSET + *size;
  // Zeros stand in so that get_checkstring works from the start; have_root_hash_ records whether a
  // real hash was put, and get_signable and put_signature insist on it.
  root_hash_ = Bytes(HASH_SIZE, 0);
}

void MDMFSlotWriteProxy::set_checkstring(std::variant<uint64_t, Bytes> seqnum_or_checkstring,
                                         std::optional<Bytes> root_hash, std::optional<Bytes>) {
  Bytes checkstring;
  if (root_hash) {
    const auto* seqnum = std::get_if<uint64_t>(&seqnum_or_checkstring);
    if (!seqnum) throw TypeError("a checkstring from a root hash needs a sequence number");
    checkstring = pack_mdmf_checkstring(*seqnum, *root_hash);
  } else {
    const auto* given = std::get_if<Bytes>(&seqnum_or_checkstring);
    if (!given) throw TypeError("a sequence number needs a root hash");
    checkstring = *given;
  }
  // An empty string means that no share is expected. The test is cleared so that finish_publishing
  // uses its one-byte default; a test of length 0 would compare nothing with nothing.
  if (checkstring.empty())
    test_.reset();
  else
    test_ = EqualityTest{0, checkstring.size(), checkstring};
}

// Returns the string of the version being written, not the one set_checkstring expects on the
// server.
Bytes MDMFSlotWriteProxy::get_checkstring() const {
  return pack_mdmf_checkstring(p_.seqnum, root_hash_);
}

void MDMFSlotWriteProxy::put_block(Bytes data, uint64_t segnum, Bytes salt) {
  if (segnum >= num_segments_) throw LayoutInvalid("I won't overwrite the block hash tree");
  if (salt.size() != SALT_SIZE)
    throw LayoutInvalid(fmt::format("I was given a salt of size {}, but I wanted a salt of size {}",
                                    salt.size(), SALT_SIZE));
  Bytes piece;
  piece.reserve(salt.size() + data.size());
  piece.append(salt);
  piece.append(data);
  put_salted_block(std::move(piece), segnum);
}

// Queues one segment at its fixed position, so segments may come in any order. With blocks of 4,
// segment 2 goes 40 bytes into the share data, past two salts and two blocks.
void MDMFSlotWriteProxy::put_salted_block(Bytes salt_and_block, uint64_t segnum) {
  if (segnum >= num_segments_) throw LayoutInvalid("I won't overwrite the block hash tree");
  // The check above has already refused every segment number when there are no segments, so the
  // subtraction cannot wrap.
  const uint64_t want = segnum == num_segments_ - 1 ? tail_block_size_ : block_size_;
  if (salt_and_block.size() != SALT_SIZE + want)
    throw LayoutInvalid("I was given the wrong size block to write");
  writes_.push_back(
      {MDMF_DATA_OFFSET + (block_size_ + SALT_SIZE) * segnum, std::move(salt_and_block)});
}

// Takes a run of segments, first to last inclusive, as one buffer of salts and blocks. It holds a
// shared pointer instead of queueing a copy, so the caller must leave the bytes unchanged until
// they are sent. A second call replaces the first run.
void MDMFSlotWriteProxy::put_share_data(std::shared_ptr<Bytes> salted_blocks, uint64_t first,
                                        uint64_t last) {
  if (first > last || last >= num_segments_)
    throw LayoutInvalid("I won't overwrite the block hash tree");
  uint64_t want = (last - first + 1) * (SALT_SIZE + block_size_);
  // The run is sized as if its blocks were full, then shortened if it holds the tail. With blocks
  // of 4 and a tail of 1, segments 1 to 2 need 2 * 20 - 3 = 37 bytes.
  if (last == num_segments_ - 1) want -= block_size_ - tail_block_size_;
  if (!salted_blocks || salted_blocks->size() != want)
    throw LayoutInvalid("I was given the wrong size block to write");
  share_data_ = std::move(salted_blocks);
  share_data_offset_ = MDMF_DATA_OFFSET + (block_size_ + SALT_SIZE) * first;
}

void MDMFSlotWriteProxy::put_encprivkey(Bytes encprivkey) {
  // The key's length fixes where the share hash chain starts. Once the chain is queued, a key of
  // another length would overlap it or leave a gap, so it is refused. The later pieces guard their
  // successors in the same way.
  if (signature_offset_)
    throw LayoutInvalid(
        "You can't put the encrypted private key after putting the share hash chain");
  share_hash_chain_offset_ = MDMF_HEADER_SIZE + encprivkey.size();
  writes_.push_back({MDMF_HEADER_SIZE, std::move(encprivkey)});
}

void MDMFSlotWriteProxy::put_blockhashes(std::vector<Hash> blockhashes) {
  Bytes joined = join_hashes(blockhashes);
  // The tree is the last piece, so its end is the end of the share. It depends on no other piece
  // and may be put at any time.
  eof_offset_ = block_hash_tree_offset_ + joined.size();
  writes_.push_back({block_hash_tree_offset_, std::move(joined)});
}

// Starts where the private key ended and fixes where the signature starts, hence the need for the
// first and the refusal once the signature is in.
void MDMFSlotWriteProxy::put_sharehashes(std::map<int, Hash> sharehashes) {
  if (!share_hash_chain_offset_)
    throw LayoutInvalid("You must put the encrypted private key before the share hash chain");
  if (verification_key_offset_)
    throw LayoutInvalid("You must write the share hash chain before you write the signature");
  Bytes chain = pack_share_hash_chain(sharehashes);
  signature_offset_ = *share_hash_chain_offset_ + chain.size();
  writes_.push_back({*share_hash_chain_offset_, std::move(chain)});
}

void MDMFSlotWriteProxy::put_root_hash(Bytes root_hash) {
  check_hash(root_hash);
  root_hash_ = std::move(root_hash);
  have_root_hash_ = true;
  // Queues the new checkstring at the head of the share, over the old version's.
  writes_.push_back({0, get_checkstring()});
}

Bytes MDMFSlotWriteProxy::get_signable() const {
  if (!have_root_hash_)
    throw LayoutInvalid("You need to set the root hash before getting something to sign");
  return pack_mdmf_prefix(p_.seqnum, root_hash_, p_.k, p_.n, p_.segsize, p_.datalength);
}

void MDMFSlotWriteProxy::put_signature(Bytes signature) {
  if (!signature_offset_)
    throw LayoutInvalid("You must put the share hash chain before putting the signature");
  // The signature covers the root hash, so one put before the hash could not match the prefix.
  if (!have_root_hash_)
    throw LayoutInvalid("You must complete the signed prefix before computing a signature");
  if (verification_key_end_)
    throw LayoutInvalid("You can't put the signature after the verification key");
  verification_key_offset_ = *signature_offset_ + signature.size();
  writes_.push_back({*signature_offset_, std::move(signature)});
}

void MDMFSlotWriteProxy::put_verification_key(Bytes verification_key) {
  if (!verification_key_offset_)
    throw LayoutInvalid("You must put the signature before you can put the verification key");
  const uint64_t end = *verification_key_offset_ + verification_key.size();
  // The share data starts at a fixed offset, so the key pieces share the limited space before it.
  // They lie end to end, which makes this one check on the last of them enough for the four.
  if (end > MDMF_DATA_OFFSET)
    throw LayoutInvalid(
        fmt::format("the key pieces end at {}, past the share data at {}", end, MDMF_DATA_OFFSET));
  verification_key_end_ = end;
  writes_.push_back({*verification_key_offset_, std::move(verification_key)});
}

// Pieces not put yet appear as 0, so the table is meaningful just after the puts are complete.
// finish_publishing checks for that first.
Offsets MDMFSlotWriteProxy::offsets() const {
  auto v = [](const std::optional<uint64_t>& o) { return o.value_or(0); };
  return Offsets{{"enc_privkey", MDMF_HEADER_SIZE},
                 {"share_hash_chain", v(share_hash_chain_offset_)},
                 {"signature", v(signature_offset_)},
                 {"verification_key", v(verification_key_offset_)},
                 {"verification_key_end", v(verification_key_end_)},
                 {"share_data", MDMF_DATA_OFFSET},
                 {"block_hash_tree", block_hash_tree_offset_},
                 {"EOF", v(eof_offset_)}};
}

// Sends the queued pieces, the share data and the header in one call, so the server applies them
// together under one test. After a write that landed, the writer can take further pieces and
// publish again.
boost::asio::awaitable<TestAndWriteResult> MDMFSlotWriteProxy::finish_publishing() {
  if (!verification_key_end_)
    throw LayoutInvalid("You must put the verification key before you can publish the offsets");
  if (!eof_offset_)
    throw LayoutInvalid("You must put the block hash tree before you can publish the offsets");
  // The queued writes go out once: a share's blocks are not held twice. A
  // send after one that did not write would lay the header out over blocks
  // that were never written, so it is refused.
  if (queue_sent_ && !written_)
    throw LayoutInvalid(
        "This writer's pieces went with a write that did not land; put them to a new writer");
  const Offsets o = offsets();
  ClientTestAndWriteVectors tw;
  tw.write = std::move(writes_);
  writes_.clear();
  if (share_data_) {
    // The last holder of the share data sends it as it is; others a copy.
    Bytes data = share_data_.use_count() == 1 ? std::move(*share_data_) : *share_data_;
    share_data_.reset();
    tw.write.push_back({share_data_offset_, std::move(data)});
  }
  // Set before the call is made, so a call that throws also counts as sent, and a retry with the
  // emptied queue is refused.
  queue_sent_ = true;
  Bytes table;
  for (const char* name : MDMF_OFFSET_NAMES) put_uint(table, o.at(name), 8);
  // The table goes at byte 59 and the parameters at 41, right behind the checkstring. The three
  // together make the 123-byte header.
  tw.write.push_back({MDMF_PREFIX_SIZE, std::move(table)});
  Bytes params;
  put_params(params, p_.k, p_.n, p_.segsize, p_.datalength);
  tw.write.push_back({MDMF_CHECKSTRING_SIZE, std::move(params)});
  if (!written_) tw.write.push_back({0, get_checkstring()});
  tw.test.push_back(test_ ? *test_ : EqualityTest{0, 1, Bytes()});
  // Fixed before the wait, so a root hash put while the call is running cannot change what test_
  // becomes.
  Bytes new_checkstring = get_checkstring();

  ClientTestAndWriteVectorsForShares vectors;
  vectors.emplace(p_.shnum, std::move(tw));
  ReadVector readv{{0, MDMF_CHECKSTRING_SIZE}};
  auto call = p_.storage_server->slot_testv_and_readv_and_writev(
      p_.storage_index, p_.secrets, std::move(vectors), std::move(readv));
  TestAndWriteResult r = co_await std::move(call);
  if (r.applied) {
    // The share now holds this writer's own version, so the next publish must test for that one
    // and not for the version it replaced.
    written_ = true;
    test_ = EqualityTest{0, new_checkstring.size(), new_checkstring};
  }
  co_return r;
}

Verinfo MDMFSlotWriteProxy::get_verinfo() const {
  return Verinfo{p_.seqnum, root_hash_, std::nullopt,   p_.segsize, p_.datalength,
                 p_.k,      p_.n,       get_signable(), offsets()};
}

// --- reader --------------------------------------------------------------------

MDMFSlotReadProxy::MDMFSlotReadProxy(StorageServerPtr storage_server, StorageIndex storage_index,
                                     ShareNum shnum, std::optional<Bytes> data,
                                     bool data_is_everything)
    : storage_server_(std::move(storage_server)),
      storage_index_(std::move(storage_index)),
      shnum_(shnum),
      data_(std::move(data)),
      data_is_everything_(data_is_everything && data_.has_value()) {}

boost::asio::awaitable<std::map<ShareNum, ReadData>> MDMFSlotReadProxy::read(ReadVector readv) {
  return storage_server_->slot_readv(storage_index_, {shnum_}, std::move(readv));
}

// Answers from the bytes handed to the constructor when they cover the request, and otherwise asks
// the server for the whole request, not just the part that is lacking. Either way the answer has
// one entry per range, in order.
boost::asio::awaitable<ReadData> MDMFSlotReadProxy::fetch(ReadVector readv) {
  if (data_) {
    const Bytes& d = *data_;
    auto inside = [&](const ReadVectorEntry& r) {
      // Written as a subtraction because offset + size could overflow. With 100 bytes held, 10
      // bytes at 90 are inside and 11 are not.
      return r.offset <= d.size() && r.size <= d.size() - r.offset;
    };
    // When the held bytes are the whole share, a range past their end is truly absent, so it comes
    // back short or empty instead of going to the server.
    if (data_is_everything_ || std::all_of(readv.begin(), readv.end(), inside)) {
      ReadData out;
      for (const auto& r : readv)
        out.push_back(r.offset >= d.size() ? Bytes() : d.substr(r.offset, r.size));
      co_return out;
    }
  }
  const size_t asked = readv.size();
  auto answer = co_await read(std::move(readv));
  auto it = answer.find(shnum_);
  if (it == answer.end()) throw BadShareError(fmt::format("no data for shnum {}", shnum_.value()));
  if (it->second.size() != asked)
    throw BadShareError(fmt::format("got {} vectors, not {}", it->second.size(), asked));
  co_return std::move(it->second);
}

// Turns a short answer into BadShareError. Empty ranges are not sent but keep their place: sizes
// 5, 0, 7 ask for two ranges and return three results, the middle one empty. If all are empty the
// server is not called.
boost::asio::awaitable<std::vector<Bytes>> MDMFSlotReadProxy::read_exact(ReadVector readv) {
  ReadVector asked;
  for (const auto& r : readv)
    if (r.size > 0) asked.push_back(r);
  ReadData got;
  if (!asked.empty()) got = co_await fetch(asked);
  std::vector<Bytes> out;
  size_t j = 0;
  for (const auto& r : readv) {
    if (r.size == 0) {
      out.emplace_back();
      continue;
    }
    Bytes& b = got[j++];
    if (b.size() != r.size)
      throw BadShareError(
          fmt::format("asked for {} bytes at {}, got {}", r.size, r.offset, b.size()));
    out.push_back(std::move(b));
  }
  co_return out;
}

boost::asio::awaitable<void> MDMFSlotReadProxy::read_header() {
  if (header_) co_return;
  // Asks for the longer format-1 header because the version is not known yet. A format-0 share may
  // be shorter than that, so this uses fetch, and parse_share_header judges the length by version.
  ReadVector readv{{0, MDMF_HEADER_SIZE}};
  ReadData got = co_await fetch(std::move(readv));
  if (got.at(0).size() > MDMF_HEADER_SIZE) throw BadShareError("header answer is too long");
  ShareHeader h = parse_share_header(got.at(0));
  // Another call may have stored the header during the wait. The first one is kept, since other
  // coroutines may hold references into it. A failed parse stores nothing, so the next call reads
  // again.
  if (!header_) header_ = std::move(h);
}

// Needs start <= end, which the header check guarantees for the offsets passed in here.
boost::asio::awaitable<Bytes> MDMFSlotReadProxy::region(uint64_t start, uint64_t end) {
  ReadVector readv{{start, end - start}};
  auto got = co_await read_exact(std::move(readv));
  co_return std::move(got.at(0));
}

boost::asio::awaitable<std::pair<Bytes, Bytes>> MDMFSlotReadProxy::get_block_and_salt(
    uint64_t segnum) {
  StoredBlock b = co_await get_stored_block(segnum);
  // Format 0 stores the block alone and can hand it over whole; format 1 has the salt in front, so
  // the block is cut out behind it.
  if (b.block_at == 0) co_return std::pair{std::move(b.stored), std::move(b.salt)};
  co_return std::pair{b.stored.substr(b.block_at), std::move(b.salt)};
}

boost::asio::awaitable<MDMFSlotReadProxy::StoredBlock> MDMFSlotReadProxy::get_stored_block(
    uint64_t segnum) {
  co_await read_header();
  const ShareHeader& h = *header_;
  if (segnum >= h.num_segments) throw LayoutInvalid("Not a valid segment number");
  const uint64_t size = segnum == h.num_segments - 1 ? h.tail_block_size : h.block_size;
  const uint64_t data = h.offsets.at("share_data");
  // The format-0 salt was read with the header, so a block costs one read of its own bytes.
  if (h.version == SDMF_VERSION) {
    Bytes block = co_await region(data, data + size);
    co_return StoredBlock{std::move(block), 0, *h.salt};
  }
  // The header check bounds every segment by the share data region.
  const uint64_t at = data + (h.block_size + SALT_SIZE) * segnum;
  // Salt and block are adjacent, so one range fetches both. The bytes stay joined and block_at
  // says where the block starts, which spares callers a copy if they can use it that way.
  Bytes both = co_await region(at, at + SALT_SIZE + size);
  Bytes salt = both.substr(0, SALT_SIZE);
  co_return StoredBlock{std::move(both), SALT_SIZE, std::move(salt)};
}

boost::asio::awaitable<std::vector<Hash>> MDMFSlotReadProxy::get_blockhashes(
    std::optional<std::set<int>> needed) {
  // An empty set means nothing is wanted and even the header is not read. Any other set does not
  // narrow the read: the whole tree comes back.
  if (needed && needed->empty()) co_return std::vector<Hash>{};
  co_await read_header();
  const ShareHeader& h = *header_;
  const Offsets& o = h.offsets;
  const char* end = h.version == SDMF_VERSION ? "share_data" : "EOF";
  const Bytes tree = co_await region(o.at("block_hash_tree"), o.at(end));
  co_return unpack_block_hash_tree(tree);
}

boost::asio::awaitable<std::map<int, Hash>> MDMFSlotReadProxy::get_sharehashes(
    std::optional<std::set<int>> needed) {
  if (needed && needed->empty()) co_return std::map<int, Hash>{};
  co_await read_header();
  const ShareHeader& h = *header_;
  const Offsets& o = h.offsets;
  // The end of a piece is the start of whatever follows it, and the formats order their pieces
  // differently: the chain is followed by the block hash tree in format 0 and by the signature in
  // format 1.
  const char* end = h.version == SDMF_VERSION ? "block_hash_tree" : "signature";
  const Bytes chain = co_await region(o.at("share_hash_chain"), o.at(end));
  co_return unpack_share_hash_chain(chain);
}

boost::asio::awaitable<Bytes> MDMFSlotReadProxy::get_encprivkey() {
  co_await read_header();
  const ShareHeader& h = *header_;
  const Offsets& o = h.offsets;
  // The private key is the last piece of a format-0 share but the first of a format-1 share.
  const char* end = h.version == SDMF_VERSION ? "EOF" : "share_hash_chain";
  co_return co_await region(o.at("enc_privkey"), o.at(end));
}

boost::asio::awaitable<Bytes> MDMFSlotReadProxy::get_signature() {
  co_await read_header();
  const ShareHeader& h = *header_;
  const Offsets& o = h.offsets;
  const char* end = h.version == SDMF_VERSION ? "share_hash_chain" : "verification_key";
  co_return co_await region(o.at("signature"), o.at(end));
}

boost::asio::awaitable<Bytes> MDMFSlotReadProxy::get_verification_key() {
  co_await read_header();
  const ShareHeader& h = *header_;
  const Offsets& o = h.offsets;
  if (h.version == SDMF_VERSION) co_return co_await region(SDMF_HEADER_SIZE, o.at("signature"));
  // Ends at its own end offset, not at share_data, so bytes in the gap before the share data are
  // not taken for part of the key.
  co_return co_await region(o.at("verification_key"), o.at("verification_key_end"));
}

boost::asio::awaitable<Verinfo> MDMFSlotReadProxy::get_verinfo() {
  co_await read_header();
  const ShareHeader& h = *header_;
  // The prefix is the one cut from the share, not packed anew, so it can be checked against the
  // signature as it stands. The salt is absent in format 1.
  co_return Verinfo{h.seqnum, h.root_hash, h.salt,   h.segsize, h.datalength,
                    h.k,      h.n,         h.prefix, h.offsets};
}

boost::asio::awaitable<uint64_t> MDMFSlotReadProxy::get_num_segments() {
  co_await read_header();
  const ShareHeader& h = *header_;
  co_return h.num_segments;
}

}  // namespace orvanta::mutable_
