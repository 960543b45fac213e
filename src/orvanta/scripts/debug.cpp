/*
 * Examines and damages share files on disk and explains capability strings. run_debug passes the
 * streams on to the subcommand's options, and do_debug calls the matching function with the parsed
 * values. The share functions look at the first 32 bytes to tell a mutable container from an
 * immutable one, and a mutable share's first data byte then selects the single-segment or the
 * multi-segment reader. Errors travel as exceptions; catalog_shares alone reports them item by
 * item and goes on, while the other commands let them reach the caller.
 */
#include "orvanta/scripts/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <variant>

#include "orvanta/immutable/layout.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/command.h"
#include "orvanta/scripts/flogtool.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using storage::MutableShareFile;
using storage::ShareFile;

namespace {

// Formats twice: once without a buffer to learn the length, then into a string of that size. The
// first call uses up its argument list, so the second needs the copy made beforehand. The
// attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] std::string pf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // One byte more than the text for the terminator vsnprintf writes, dropped again by the resize
  // below. For "%d" and 42 the length is 2, the buffer 3 and the result 2. A negative length,
  // meaning a format error, counts as 0 and gives an empty string.
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Matches unsigned 64-bit values to the %lld used throughout the output. Values from 2^63 up print
// as negative.
long long ll(uint64_t v) { return static_cast<long long>(v); }
std::string b32(BytesView b) { return to_text(util::b2a(b)); }
std::string quoted(const std::string& path) { return util::quote_local_unicode_path(path); }

// Seconds since the system clock's epoch with their fraction, the scale on which lease expiry
// times are compared.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Runs an operation of the mutable share reader to its end on a loop of
// its own: every read it makes is a local file read.
template <typename T>
T run_here(asio::awaitable<T> op) {
  // The operation gets a loop of its own, so run() below blocks until it is finished. An operation
  // that waited for something on the caller's loop would never finish, because that loop is held
  // up meanwhile.
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  // On failure asio passes the exception together with a default-made T, so T must be
  // default-constructible and the value is kept only when there is no exception.
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result = std::move(v);
  });
  ctx.run();
  // Rethrown outside the loop, so callers catch errors of the operation as if it were an ordinary
  // function call.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The first bytes of a file (fewer when it is shorter).
Bytes file_prefix(const std::string& path, uint64_t n) {
  storage::ShareFd fd(storage::posix_filesystem(), path, storage::ShareFd::Mode::read);
  return fd.pread(0, n);
}

// --- immutable containers -----------------------------------------------------

struct ImmutableContents {
  immutable::ShareHeader header;
  // The bytes as stored, not parsed: the hash in the verify-cap is taken over exactly these, and
  // the two unpackers work from them.
  Bytes uri_extension;
};

// The layout header and the extension block of an immutable share, every
// offset checked against the share data the container holds.
ImmutableContents read_immutable(const ShareFile& f, const storage::ShareFd& fd) {
  // The length of the share data alone. The offsets in the share header count from the start of
  // that data, and read() adds data_offset() to turn them into file positions.
  const uint64_t length = f.get_length();
  // Share data, cut at the lease area.
  auto read = [&](uint64_t offset, uint64_t n) {
    // Without this test the unsigned subtraction below would wrap for an offset past the end. With
    // it, a length of 100 and a request for 68 bytes at offset 90 read the 10 bytes that are left.
    if (offset >= length) return Bytes();
    return fd.pread(f.data_offset() + offset, std::min(n, length - offset));
  };
  ImmutableContents c;
  // A share shorter than 68 bytes hands the parser what there is, and the parser has to judge it.
  c.header = immutable::parse_share_header(read(0, 68));
  const immutable::ShareOffsets& o = c.header.offsets;
  // Neighbours may be equal, for an empty section, but must not decrease. The section sizes
  // printed later are plain unsigned differences of these offsets and rely on that order.
  const uint64_t in_order[] = {o.data,         o.plaintext_hash_tree, o.crypttext_hash_tree,
                               o.block_hashes, o.share_hashes,        o.uri_extension};
  for (size_t i = 1; i < std::size(in_order); ++i)
    if (in_order[i] < in_order[i - 1])
      throw immutable::LayoutInvalid("share offsets are out of order");
  const uint64_t f_size = c.header.field_size;
  // The second test subtracts instead of adding, so a huge offset cannot overflow it, and the
  // first test keeps the subtraction from wrapping. With 1000 bytes, an offset of 998 and a 4-byte
  // field, 4 > 2 is refused.
  if (o.uri_extension > length || f_size > length - o.uri_extension)
    throw immutable::LayoutInvalid("the extension block offset " + std::to_string(o.uri_extension) +
                                   " is past the end of the share (" + std::to_string(length) +
                                   " bytes)");
  Bytes field = read(o.uri_extension, f_size);
  uint64_t ueb_length = 0;
  // Reads the length with the most significant byte first, whatever the field's width: the bytes
  // 00 00 01 2c give 300.
  for (size_t i = 0; i < field.size(); ++i) ueb_length = ueb_length << 8 | field.view()[i];
  // Cannot wrap, since the check above has shown that the offset and the field both fit within the
  // length.
  const uint64_t room = length - o.uri_extension - f_size;
  if (ueb_length > room)
    throw immutable::LayoutInvalid("the extension block length " + std::to_string(ueb_length) +
                                   " is past the end of the share (" + std::to_string(room) +
                                   " bytes left)");
  c.uri_extension = read(o.uri_extension + f_size, ueb_length);
  return c;
}

std::string readable(const ReadableExtensionValue& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<Bytes>(&v)) return to_text(*b);
  // What is neither a number nor bytes is taken as a string; std::get throws if it is something
  // else.
  return std::get<std::string>(v);
}

// A missing key and a value of another type end in the same error, so callers can use the result
// without further tests.
uint64_t ueb_number(const ExtensionMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !std::holds_alternative<uint64_t>(it->second))
    throw ValueError("the extension block has no number '" + key + "'");
  return std::get<uint64_t>(it->second);
}

void dump_immutable_contents(const ShareFile& f, const std::string& filename,
                             const DumpShareOptions& options, std::ostream& out) {
  storage::ShareFd fd(f.filesystem(), f.home(), storage::ShareFd::Mode::read);
  ImmutableContents c = read_immutable(f, fd);
  out << pf("%20s: %d\n", "version", c.header.version);
  // The readable form is for printing only. The verify-cap further down needs real numbers and so
  // unpacks the same bytes a second time in raw form.
  auto ueb = unpack_extension_readable(c.uri_extension);
  std::set<std::string> shown;
  auto show = [&](const char* key, const char* label) {
    // The key is noted even when the block lacks it. An absent key prints no line, and the
    // leftover list below holds just the keys that no show() call named.
    shown.insert(key);
    auto it = ueb.find(key);
    if (it != ueb.end()) out << pf("%20s: %s\n", label, readable(it->second).c_str());
  };
  show("size", "file_size");
  for (const char* k : {"num_segments", "segment_size", "needed_shares", "total_shares"})
    show(k, k);
  out << "\n";
  for (const char* k : {"codec_name", "codec_params", "tail_codec_params"}) show(k, k);
  out << "\n";
  for (const char* k : {"plaintext_hash", "plaintext_root_hash", "crypttext_hash",
                        "crypttext_root_hash", "share_root_hash", "UEB_hash"})
    show(k, k);
  bool leftover = false;
  for (const auto& [k, v] : ueb) {
    if (shown.count(k)) continue;
    // The heading is printed before the first leftover key, so a block with the usual keys has no
    // such part.
    if (!leftover) out << "\nLEFTOVER:\n";
    leftover = true;
    out << pf("%20s: %s\n", k.c_str(), readable(v).c_str());
  }

  // The storage index is not read from the share but guessed from the name of the directory around
  // it. A share copied elsewhere is dumped without a verify-cap.
  if (auto si = storage_index_guess(filename)) {
    ExtensionMap raw = unpack_extension(c.uri_extension);
    CHKFileVerifierURI verify(*si, util::uri_extension_hash(c.uri_extension),
                              ueb_number(raw, "needed_shares"), ueb_number(raw, "total_shares"),
                              ueb_number(raw, "size"));
    out << pf("%20s: %s\n", "verify-cap", to_text(verify.to_string()).c_str());
  }

  const immutable::ShareOffsets& o = c.header.offsets;
  out << "\n Size of data within the share:\n";
  // Sizes come from neighbouring offsets: data at 36 with the plaintext hash tree at 1036 gives
  // 1000 bytes.
  out << pf("%20s: %lld\n", "data", ll(o.plaintext_hash_tree - o.data));
  out << pf("%20s: %lld\n", "uri-extension", ll(c.uri_extension.size()));
  // Covers the four hash sections that lie between the block data and the extension block.
  out << pf("%20s: %lld\n", "validation", ll(o.uri_extension - o.plaintext_hash_tree));

  if (options.offsets) {
    // Share offsets are moved by this amount to become positions in the file, so the table can be
    // used with a hex viewer. The lease offset is a file position already and is printed as it is.
    const uint64_t base = f.data_offset();
    out << "\n Section Offsets:\n";
    out << pf("%20s: %lld\n", "share data", ll(base));
    const std::pair<const char*, uint64_t> sections[] = {
        {"block data", o.data},
        {"plaintext_hash_tree", o.plaintext_hash_tree},
        {"crypttext_hash_tree", o.crypttext_hash_tree},
        {"block_hashes", o.block_hashes},
        {"share_hashes", o.share_hashes},
        {"uri_extension", o.uri_extension}};
    for (const auto& [name, off] : sections)
      out << pf("  %20s: %lld   (0x%llx)\n", name, ll(base + off), ll(base + off));
    out << pf("%20s: %lld\n", "leases", ll(f.lease_offset()));
  }
}

void dump_immutable(const std::string& filename, const DumpShareOptions& options, double now,
                    std::ostream& out) {
  ShareFile f(filename);
  // With --leases-only the share data is not parsed at all, so the leases can be listed even when
  // the layout inside the share is damaged.
  if (!options.leases_only) dump_immutable_contents(f, filename, options, out);
  out << "\n";
  std::vector<storage::LeaseInfo> leases = f.get_leases();
  for (size_t i = 0; i < leases.size(); ++i)
    out << pf(" Lease #%zu: owner=%u, expire in %s\n", i, leases[i].owner_num(),
              format_expiration_time(leases[i].get_expiration_time(), now).c_str());
  if (leases.empty()) out << " No leases.\n";
  out << "\n";
}

// --- mutable containers -------------------------------------------------------

// Reads a mutable share's data through the container, which keeps every
// read within the data length.
class ContainerSlotReader final : public mutable_::MDMFSlotReadProxy {
 public:
  // The arguments that identify a share to the base class do not influence what is read: read()
  // below answers from the given container whichever share they name.
  explicit ContainerSlotReader(const MutableShareFile& f)
      : MDMFSlotReadProxy(nullptr, StorageIndex(Bytes(16, 0)), ShareNum(0)), f_(f) {}

 protected:
  // The answer is filed under share number 0, the number the constructor gave the base class. It
  // completes without suspending, which is what lets run_here drive the getters on a private loop.
  asio::awaitable<std::map<ShareNum, ReadData>> read(ReadVector readv) override {
    co_return std::map<ShareNum, ReadData>{{ShareNum(0), f_.readv(readv)}};
  }

 private:
  // Not owned; the container must outlive the reader.
  const MutableShareFile& f_;
};

// A whole single-segment share: the first 2000 bytes, then as many as the
// unpacker says it needs.
mutable_::SDMFShare read_sdmf(const MutableShareFile& f, uint64_t data_length) {
  // The limit keeps the first read within the data, so a share of 600 bytes asks for 600 and not
  // 2000.
  Bytes data = f.readv({{0, std::min<uint64_t>(data_length, 2000)}}).at(0);
  try {
    return mutable_::unpack_share(data);
  } catch (const mutable_::NeedMoreDataError& e) {
    // The size comes from the share's own header, so it is compared with the data length before it
    // is used. With 5000 bytes of data, a need of 3200 leads to a second read and a need of 9000
    // to this error.
    if (e.needed_bytes() > data_length)
      throw mutable_::BadShareError("the share's regions end at " +
                                    std::to_string(e.needed_bytes()) + ", past its " +
                                    std::to_string(data_length) + " bytes of data");
    data = f.readv({{0, e.needed_bytes()}}).at(0);
    // This call is already inside the handler, so a second demand for more data is not caught
    // again and goes to the caller; there is no loop.
    return mutable_::unpack_share(data);
  }
}

struct MDMFContents {
  mutable_::Verinfo verinfo;
  Bytes encprivkey, signature, pubkey;
  std::vector<Hash> block_hashes;
  // Ordered by share number, which gives the multi-segment dump its numeric order.
  std::map<int, Hash> share_hashes;
};

// Each getter completes without waiting: the reader's reads are local.
MDMFContents read_mdmf(const MutableShareFile& f) {
  // One reader serves all six getters, and run_here finishes each of them before the next begins.
  ContainerSlotReader r(f);
  MDMFContents c;
  c.verinfo = run_here(r.get_verinfo());
  c.encprivkey = run_here(r.get_encprivkey());
  c.signature = run_here(r.get_signature());
  c.pubkey = run_here(r.get_verification_key());
  c.block_hashes = run_here(r.get_blockhashes());
  c.share_hashes = run_here(r.get_sharehashes());
  return c;
}

// The mutable container's lease slots that hold a lease, with their numbers.
std::vector<std::pair<uint64_t, storage::LeaseInfo>> mutable_leases(
    const MutableShareFile& f, const MutableShareFile::Header& h) {
  // Container version 1 has its own lease format; any other version is read with the second one.
  const storage::LeaseSerializer& schema =
      f.version() == 1 ? storage::v1_mutable : storage::v2_mutable;
  storage::ShareFd fd(f.filesystem(), f.home(), storage::ShareFd::Mode::read);
  std::vector<std::pair<uint64_t, storage::LeaseInfo>> out;
  // Four slots lie in the container header and the rest in the extra area. Widening the count
  // first keeps the sum from overflowing 32 bits.
  const uint64_t slots = 4 + uint64_t{h.num_extra_leases};
  for (uint64_t i = 0; i < slots; ++i) {
    // Slots 0 to 3 are counted from HEADER_SIZE, later ones from four bytes past the extra lease
    // offset. Slot 5 is therefore one LEASE_SIZE beyond that point.
    const uint64_t at = i < 4 ? MutableShareFile::HEADER_SIZE + i * MutableShareFile::LEASE_SIZE
                              : h.extra_lease_offset + 4 + (i - 4) * MutableShareFile::LEASE_SIZE;
    Bytes raw = fd.pread(at, MutableShareFile::LEASE_SIZE);
    // A short read means the slot lies past the end of the file. An exaggerated lease count thus
    // fails at the first missing slot and does not run through all the claimed ones.
    if (raw.size() < MutableShareFile::LEASE_SIZE) throw ValueError("lease slot past end of file");
    storage::LeaseInfo lease = schema.unserialize(raw);
    // Owner number 0 marks an unused slot. The slot number is kept with the lease, so the printed
    // numbers can have gaps: slots 0 and 2 in use print as #0 and #2.
    if (lease.owner_num() != 0) out.emplace_back(i, std::move(lease));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
  return s;
}

// What the single- and multi-segment dumps print, in the same lines.
struct MutableContents {
  const char* title = "";
  uint64_t seqnum = 0;
  Bytes root_hash;
  // Set for single-segment shares only; without it the IV line is left out.
  std::optional<Bytes> iv;
  int k = 0, n = 0;
  uint64_t segsize = 0, datalength = 0;
  // Three byte lengths, then the number of nodes in the hash tree.
  size_t enc_privkey = 0, pubkey = 0, signature = 0, block_hash_tree = 0;
  std::vector<std::string> share_hash_chain;
  // None when the file's directory does not look like a storage index.
  std::optional<std::string> verify_cap;
  // The section table: how names are printed, the indent of the container
  // lines and of the share's own sections, and those sections in order.
  const char* name_format = "%20s";
  const char* outer_shift = "";
  const char* inner_shift = "";
  // Offsets count from the start of the share data; print_mutable_contents adds the container's
  // part.
  std::vector<std::pair<const char*, uint64_t>> sections;
};

void print_mutable_contents(const MutableContents& c, const MutableShareFile::Header& h,
                            const DumpShareOptions& options, std::ostream& out) {
  out << " " << c.title << " contents:\n";
  out << pf("  seqnum: %lld\n", ll(c.seqnum));
  out << pf("  root_hash: %s\n", b32(c.root_hash).c_str());
  if (c.iv) out << pf("  IV: %s\n", b32(*c.iv).c_str());
  out << pf("  required_shares: %d\n", c.k);
  out << pf("  total_shares: %d\n", c.n);
  out << pf("  segsize: %lld\n", ll(c.segsize));
  out << pf("  datalen: %lld\n", ll(c.datalength));
  out << pf("  enc_privkey: %zu bytes\n", c.enc_privkey);
  out << pf("  pubkey: %zu bytes\n", c.pubkey);
  out << pf("  signature: %zu bytes\n", c.signature);
  out << pf("  share_hash_chain: %s\n", joined(c.share_hash_chain).c_str());
  out << pf("  block_hash_tree: %zu nodes\n", c.block_hash_tree);
  if (c.verify_cap) out << pf("  verify-cap: %s\n", c.verify_cap->c_str());
  if (options.offsets) {
    const uint64_t d = MutableShareFile::DATA_OFFSET;
    // Built at run time because the two share types lay out the name differently: "%20s" pads it
    // to 20 characters, "%.20s" cuts it there. name_format has to consume exactly one string,
    // since pf is handed the indent, the name and two numbers in that order.
    const std::string format = std::string("%s") + c.name_format + ": %lld   (0x%llx)\n";
    auto line = [&](const char* shift, const char* name, uint64_t v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      out << pf(format.c_str(), shift, name, ll(v), ll(v));
#pragma GCC diagnostic pop
    };
    out << "\n Section Offsets:\n";
    // Container lines are file positions already and get no data offset added, unlike the share's
    // own sections below.
    line(c.outer_shift, "first lease", MutableShareFile::HEADER_SIZE);
    line(c.outer_shift, "share data", d);
    // The version byte takes the first position of the share data and the sequence number the
    // eight after it, so the root hash stands at 9.
    line(c.inner_shift, "seqnum", d + 1);
    line(c.inner_shift, "root_hash", d + 9);
    for (const auto& [name, off] : c.sections) line(c.inner_shift, name, d + off);
    // The same four-byte step that mutable_leases takes to reach the first extra slot.
    line(c.outer_shift, "extra leases", h.extra_lease_offset + 4);
  }
  out << "\n";
}

template <typename Map>
std::vector<std::string> chain_numbers(const Map& chain) {
  // Keeps the numbers and drops the hashes, in the order the given map iterates.
  std::vector<std::string> out;
  for (const auto& [n, hash] : chain) out.push_back(std::to_string(n));
  return out;
}

template <typename Verifier>
std::optional<std::string> mutable_verify_cap(const std::string& filename, const Bytes& pubkey) {
  // A verify-cap needs the storage index, which comes from the path, and the key fingerprint,
  // which is computed from the public key stored in the share. The template argument decides which
  // type of cap is made.
  auto si = storage_index_guess(filename);
  if (!si) return std::nullopt;
  return to_text(Verifier(*si, Fingerprint(util::ssk_pubkey_fingerprint_hash(pubkey))).to_string());
}

void dump_sdmf(const MutableShareFile& f, const MutableShareFile::Header& h,
               const std::string& filename, const DumpShareOptions& options, std::ostream& out) {
  // Unpacks the whole share before anything of this part is printed, so a damaged share throws
  // here and leaves no half-written contents block.
  mutable_::SDMFShare s = read_sdmf(f, h.data_length);
  MutableContents c;
  c.title = "SDMF";
  c.seqnum = s.seqnum;
  c.root_hash = s.root_hash;
  c.iv = s.iv;
  c.k = s.k;
  c.n = s.n;
  c.segsize = s.segsize;
  c.datalength = s.datalength;
  c.enc_privkey = s.enc_privkey.size();
  c.pubkey = s.verification_key.size();
  c.signature = s.signature.size();
  c.block_hash_tree = s.block_hash_tree.size();
  // Sorted as text, as the numbers' printed forms.
  c.share_hash_chain = chain_numbers(s.share_hash_chain);
  // As text, "10" sorts before "2", so shares 2 and 10 print as "10,2" here and as "2,10" in the
  // multi-segment dump.
  std::sort(c.share_hash_chain.begin(), c.share_hash_chain.end());
  c.verify_cap = mutable_verify_cap<SSKVerifierURI>(filename, s.verification_key);
  c.name_format = "%20s";
  c.outer_shift = "";
  c.inner_shift = "  ";
  // The unpacked share is used for its values only; the offsets for the table come from reading
  // the header once more. A missing entry makes at() throw.
  const mutable_::Offsets o = mutable_::unpack_header(f.readv({{0, 107}}).at(0)).offsets;
  c.sections = {{"signature", o.at("signature")},
                {"share_hash_chain", o.at("share_hash_chain")},
                {"block_hash_tree", o.at("block_hash_tree")},
                {"block data", o.at("share_data")},
                {"enc_privkey", o.at("enc_privkey")},
                {"end of share data", o.at("EOF")}};
  print_mutable_contents(c, h, options, out);
}

void dump_mdmf(const MutableShareFile& f, const MutableShareFile::Header& h,
               const std::string& filename, const DumpShareOptions& options, std::ostream& out) {
  // Runs all the getters first, so an unreadable part throws before any line of the contents is
  // printed.
  MDMFContents m = read_mdmf(f);
  const mutable_::Verinfo& v = m.verinfo;
  MutableContents c;
  c.title = "MDMF";
  c.seqnum = v.seqnum;
  c.root_hash = v.root_hash;
  c.k = v.k;
  c.n = v.n;
  c.segsize = v.segsize;
  c.datalength = v.datalength;
  c.enc_privkey = m.encprivkey.size();
  c.pubkey = m.pubkey.size();
  c.signature = m.signature.size();
  c.block_hash_tree = m.block_hashes.size();
  c.share_hash_chain = chain_numbers(m.share_hashes);  // in numeric order
  c.verify_cap = mutable_verify_cap<MDMFVerifierURI>(filename, m.pubkey);
  c.name_format = "%.20s";
  c.outer_shift = "  ";
  c.inner_shift = "    ";
  // The offsets came along with the version information, so the header need not be read again. The
  // iv field stays unset for this type.
  const mutable_::Offsets& o = v.offsets;
  c.sections = {{"enc_privkey", o.at("enc_privkey")},
                {"share_hash_chain", o.at("share_hash_chain")},
                {"signature", o.at("signature")},
                {"pubkey", o.at("verification_key")},
                {"end of pubkey", o.at("verification_key_end")},
                {"block data", o.at("share_data")},
                {"block_hash_tree", o.at("block_hash_tree")},
                {"end of share data", o.at("EOF")}};
  print_mutable_contents(c, h, options, out);
}

void dump_mutable(const std::string& filename, const DumpShareOptions& options, double now,
                  std::ostream& out) {
  MutableShareFile f(filename);
  MutableShareFile::Header h = f.read_header();
  // The room between the start of the data and the extra leases, which can be larger than the data
  // length printed next to it.
  const uint64_t container_size = h.extra_lease_offset - MutableShareFile::DATA_OFFSET;
  // The first byte of the share data names the format. An empty share gives no byte and stays
  // "unknown".
  Bytes first = f.readv({{0, 1}}).at(0);
  std::string share_type = "unknown";
  if (!first.empty() && first.view()[0] == SDMF_VERSION) share_type = "SDMF";
  if (!first.empty() && first.view()[0] == MDMF_VERSION) share_type = "MDMF";

  out << "\nMutable slot found:\n";
  out << " share_type: " << share_type << "\n";
  out << " write_enabler: " << b32(h.write_enabler.bytes()) << "\n";
  out << " WE for nodeid: " << util::nodeid_b2a(h.write_enabler_nodeid.bytes()) << "\n";
  out << pf(" num_extra_leases: %u\n", h.num_extra_leases);
  out << pf(" container_size: %lld\n", ll(container_size));
  out << pf(" data_length: %lld\n", ll(h.data_length));
  // The container's fields and leases are written before the share data is parsed, so they have
  // already been printed if the contents turn out to be unreadable.
  auto leases = mutable_leases(f, h);
  for (const auto& [slot, lease] : leases) {
    out << pf("\n Lease #%lld:\n", ll(slot));
    out << pf("  ownerid: %u\n", lease.owner_num());
    out << "  expires in " << format_expiration_time(lease.get_expiration_time(), now) << "\n";
    out << "  renew_secret: " << lease.present_renew_secret() << "\n";
    out << "  cancel_secret: " << lease.present_cancel_secret() << "\n";
    out << "  secrets are for nodeid: "
        << (lease.nodeid() ? util::nodeid_b2a(lease.nodeid()->bytes()) : "") << "\n";
  }
  if (leases.empty()) out << "No leases.\n";
  out << "\n";
  // A share of unknown type ends after the leases, without an error.
  if (share_type == "SDMF") dump_sdmf(f, h, filename, options, out);
  if (share_type == "MDMF") dump_mdmf(f, h, filename, options, out);
}

}  // namespace

// Rounds the seconds toward zero and the days or hours down. 90000 seconds left give "90000s (1
// days)"; a lease that ran out 60.5 seconds ago gives "-60s" and no unit in brackets.
std::string format_expiration_time(double expiration_time, double now) {
  const double r = expiration_time - now;
  std::string s = pf("%llds", static_cast<long long>(std::trunc(r)));
  // Both limits are exclusive: exactly 86400 seconds print as "86400s (24 hours)" and exactly 3600
  // as plain "3600s".
  if (r > 86400)
    s += pf(" (%lld days)", static_cast<long long>(std::floor(r / 86400)));
  else if (r > 3600)
    s += pf(" (%lld hours)", static_cast<long long>(std::floor(r / 3600)));
  return s;
}

// Works on the path text and touches no file. For ".../<storage index>/3" the parent's name is the
// candidate; a bare file name or a file directly under the root has none.
std::optional<StorageIndex> storage_index_guess(const std::string& filename) {
  fs::path p(filename);
  if (!p.has_parent_path()) return std::nullopt;
  fs::path parent = p.parent_path();
  if (parent == p.root_path() || !parent.has_filename()) return std::nullopt;
  std::string name = parent.filename().string();
  // Sixteen bytes are 26 base32 characters. Any directory name of that form is accepted, which is
  // why the result is a guess.
  if (!util::is_base32_of_length(name, 16)) return std::nullopt;
  return StorageIndex(util::si_a2b(name));
}

void dump_share(const std::string& filename, const DumpShareOptions& options, double now,
                std::ostream& out) {
  out << "share filename: " << quoted(filename) << "\n";
  // The test needs only the start of the file. Whatever is not recognised as mutable is handed to
  // the immutable reader, which has to reject it if it is neither.
  Bytes prefix = file_prefix(filename, 32);
  if (MutableShareFile::is_valid_header(prefix))
    dump_mutable(filename, options, now, out);
  else
    dump_immutable(filename, options, now, out);
  out.flush();
}

// --- dump-cap ------------------------------------------------------------------------

namespace {

// Accepts both letter cases; -1 marks anything else and serves as the test in cap_from_url.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The capability in a web URL: the percent-decoded path after "/uri/".
std::string cap_from_url(const std::string& url) {
  size_t scheme = url.find("://");
  // The search starts behind "://", so the slash found is the first one after the host. A URL
  // without a path yields an empty one and fails the /uri/ test.
  size_t path_at = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  std::string path = path_at == std::string::npos ? "" : url.substr(path_at);
  // Drops a query or fragment. When there is neither, the search returns npos and the whole path
  // stays.
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with("/uri/")) throw ValueError("the URL's path does not begin with /uri/");
  std::string cap;
  // Begins behind the five characters of "/uri/". "URI%3ACHK" decodes to "URI:CHK".
  for (size_t i = 5; i < path.size(); ++i) {
    int hi = 0, lo = 0;
    // Both digits must lie within the path before they are looked at. A percent sign without two
    // hex digits after it is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size() + 0 && (hi = hex_digit(path[i + 1])) >= 0 &&
        (lo = hex_digit(path[i + 2])) >= 0) {
      cap.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step skips the percent sign.
      i += 2;
    } else {
      cap.push_back(path[i]);
    }
  }
  return cap;
}

// Prints one capability, field by field. It keeps references to the secrets and the stream, so
// both must outlive it; dump_cap uses it as a temporary within one statement.
class CapPrinter {
 public:
  CapPrinter(const CapSecrets& secrets, std::ostream& out) : s_(secrets), out_(out) {}

  // Tries the types in turn and the first match prints. The recursion for directories passes
  // show_header as false, so the fields of the inner file cap appear under the directory's own
  // heading.
  void describe(const URIPtr& u, bool show_header) {
    auto header = [&](const char* h) {
      if (show_header) out_ << h << "\n";
    };
    if (auto c = std::dynamic_pointer_cast<const CHKFileURI>(u)) {
      header("CHK File:");
      field("key:", b32(c->key.view()));
      chk_fields(c->uri_extension_hash, c->size, c->needed_shares, c->total_shares,
                 c->storage_index());
      // Lease secrets are printed for caps that can read immutable data and for writeable mutable
      // ones. The verifier and read-only mutable branches do not call this.
      secrets(c->storage_index());
    } else if (auto v = std::dynamic_pointer_cast<const CHKFileVerifierURI>(u)) {
      header("CHK Verifier URI:");
      chk_fields(v->uri_extension_hash, v->size, v->needed_shares, v->total_shares,
                 v->storage_index);
    } else if (auto l = std::dynamic_pointer_cast<const LiteralFileURI>(u)) {
      header("Literal File URI:");
      field("data:", util::quote_output(l->data.view()));
    } else if (mutable_forms<SSK_FORMAT>(u, "SDMF", show_header) ||
               mutable_forms<MDMF_FORMAT>(u, "MDMF", show_header)) {
    } else if (auto d = std::dynamic_pointer_cast<const IDirnodeURI>(u);
               d && !std::dynamic_pointer_cast<const LiteralDirectoryURI>(u)) {
      // Read and verifier forms of an immutable directory are separate types, so both are tested
      // before the heading is chosen.
      const bool immutable = std::dynamic_pointer_cast<const ImmutableDirectoryURI>(u) ||
                             std::dynamic_pointer_cast<const ImmutableDirectoryURIVerifier>(u);
      if (immutable)
        header(std::dynamic_pointer_cast<const IVerifierURI>(u) ? "CHK Directory Verifier URI:"
                                                                : "CHK Directory URI:");
      else if (std::dynamic_pointer_cast<const IVerifierURI>(u))
        header("Directory Verifier URI:");
      else if (u->is_readonly())
        header("Directory Read-only URI:");
      else
        header("Directory Writeable URI:");
      // A directory is stored in a file, so its keys and hashes are those of the file cap inside
      // it, printed by this second call.
      describe(d->get_filenode_cap(), false);
    } else {
      out_ << "unknown cap type\n";
    }
  }

 private:
  void field(const char* label, const std::string& value) {
    out_ << " " << label << " " << value << "\n";
  }

  // Shared by the read and the verifier form, which differ only in the key line and in the
  // secrets. Three needed of ten shares print as "3/10".
  void chk_fields(const Bytes& ueb_hash, uint64_t size, uint64_t k, uint64_t n,
                  const StorageIndex& si) {
    field("UEB hash:", b32(ueb_hash));
    field("size:", std::to_string(size));
    field("k/N:", std::to_string(k) + "/" + std::to_string(n));
    field("storage index:", to_text(util::si_b2a(si.view())));
  }

  // One body serves both mutable formats through the template argument. It prints and returns true
  // when the cap has one of the three forms, and returns false without output otherwise;
  // describe() uses the call as a condition and its branch body is empty for that reason.
  template <const MutableFormat& F>
  bool mutable_forms(const URIPtr& u, const char* format, bool show_header) {
    auto header = [&](const char* kind) {
      if (show_header) out_ << format << " " << kind << " URI:\n";
    };
    if (auto w = std::dynamic_pointer_cast<const WriteableMutableFileURI<F>>(u)) {
      header("Writeable");
      field("writekey:", b32(w->writekey.view()));
      field("readkey:", b32(w->readkey.view()));
      field("storage index:", to_text(util::si_b2a(w->storage_index().view())));
      field("fingerprint:", b32(w->fingerprint.view()));
      out_ << "\n";
      // The write enabler is specific to one server, so it can be computed only when a node id was
      // given, and only from a writekey.
      if (s_.nodeid) {
        field("write_enabler:", b32(util::ssk_write_enabler_hash(w->writekey.view(), *s_.nodeid)));
        out_ << "\n";
      }
      secrets(w->storage_index());
    } else if (auto r = std::dynamic_pointer_cast<const ReadonlyMutableFileURI<F>>(u)) {
      header("Read-only");
      field("readkey:", b32(r->readkey.view()));
      field("storage index:", to_text(util::si_b2a(r->storage_index().view())));
      field("fingerprint:", b32(r->fingerprint.view()));
    } else if (auto v = std::dynamic_pointer_cast<const MutableVerifierURI<F>>(u)) {
      header("Verifier");
      field("storage index:", to_text(util::si_b2a(v->storage_index.view())));
      field("fingerprint:", b32(v->fingerprint.view()));
    } else {
      return false;
    }
    return true;
  }

  void secrets(const StorageIndex& storage_index) {
    // Every secret below starts from the client secret; without it there is nothing to derive,
    // even if a node id was given.
    if (!s_.client_secret) return;
    // The secrets form a chain: the client's base secret gives one for the whole client, the
    // storage index narrows it to a file, and the node id narrows that to one server. The cancel
    // secrets repeat the chain with their own hash functions.
    const Bytes crs = util::my_renewal_secret_hash(*s_.client_secret);
    const Bytes frs = util::file_renewal_secret_hash(crs, storage_index.view());
    field("client renewal secret:", b32(crs));
    field("file renewal secret:", b32(frs));
    if (s_.nodeid)
      field("lease renewal secret:", b32(util::bucket_renewal_secret_hash(frs, *s_.nodeid)));
    const Bytes ccs = util::my_cancel_secret_hash(*s_.client_secret);
    const Bytes fcs = util::file_cancel_secret_hash(ccs, storage_index.view());
    field("client cancel secret:", b32(ccs));
    field("file cancel secret:", b32(fcs));
    if (s_.nodeid)
      field("lease cancel secret:", b32(util::bucket_cancel_secret_hash(fcs, *s_.nodeid)));
  }

  const CapSecrets& s_;
  std::ostream& out_;
};

}  // namespace

void dump_cap(const std::string& cap, const CapSecrets& secrets, std::ostream& out) {
  // The prefix test covers both http and https URLs; any other text is parsed as a capability
  // directly.
  std::string text = cap.starts_with("http") ? cap_from_url(cap) : cap;
  URIPtr u = from_string(std::string_view(text));
  out << "\n";
  CapPrinter(secrets, out).describe(u, true);
  out.flush();
}

// --- find-shares, catalog-shares -------------------------------------------------

void find_shares(const std::string& storage_index, const std::vector<std::string>& nodedirs,
                 std::ostream& out) {
  // Checked before decoding, so a malformed index ends in this message. The 16 bytes asked for are
  // the 26 characters it names.
  if (!util::is_base32_of_length(storage_index, 16))
    throw ValueError("a storage index is 26 base32 characters");
  const std::string sharedir = util::storage_index_to_dir(util::si_a2b(storage_index));
  for (const std::string& nodedir : nodedirs) {
    fs::path d = fs::path(nodedir) / "storage" / "shares" / sharedir;
    std::error_code ec;
    // A node directory that holds no shares for this index is passed over silently; the error_code
    // form keeps an unreadable path from throwing.
    if (!fs::is_directory(d, ec)) continue;
    // Paths come out in the order the directory yields them, which is unspecified, and each entry
    // is listed whether or not it is a valid share.
    for (const auto& entry : fs::directory_iterator(d))
      out << util::quote_local_unicode_path(entry.path().string(), false) << "\n";
  }
  out.flush();
}

namespace {

double earliest_expiration(const std::vector<storage::LeaseInfo>& leases, double now) {
  // Zero stands for no leases as well as for a lease that has run out, because the result below is
  // cut off at zero.
  if (leases.empty()) return 0;
  double first = leases[0].get_expiration_time();
  for (const auto& l : leases) first = std::min(first, l.get_expiration_time());
  // Whole seconds, rounded down: leases ending at 500 and 800 with now at 100.5 give 399.
  return std::max(0.0, std::floor(first - now));
}

void describe_share(const std::string& abs_sharefile, const std::string& si_s, double now,
                    std::ostream& out) {
  std::error_code ec;
  // Thrown errors are this function's way to report a bad share; catalog_shares catches them and
  // moves to the next file.
  if (!fs::is_regular_file(abs_sharefile, ec)) throw ValueError("not a regular file");
  const std::string path = quoted(abs_sharefile);
  // One descriptor for the whole of an immutable share: catalogues are of
  // many thousands.
  storage::ShareFd fd(storage::posix_filesystem(), abs_sharefile, storage::ShareFd::Mode::read);
  Bytes prefix = fd.pread(0, 32);
  if (MutableShareFile::is_valid_header(prefix)) {
    MutableShareFile f(abs_sharefile);
    MutableShareFile::Header h = f.read_header();
    const long long expiration = static_cast<long long>(earliest_expiration(f.get_leases(), now));
    Bytes first = f.readv({{0, 1}}).at(0);
    // -1 matches neither version, so a mutable share without data is listed as unknown.
    const int version = first.empty() ? -1 : first.view()[0];
    if (version == SDMF_VERSION) {
      mutable_::SDMFShare s = read_sdmf(f, h.data_length);
      out << pf("SDMF %s %d/%d %lld #%lld:%s %lld %s\n", si_s.c_str(), s.k, s.n, ll(s.datalength),
                ll(s.seqnum), b32(s.root_hash).c_str(), expiration, path.c_str());
    } else if (version == MDMF_VERSION) {
      ContainerSlotReader r(f);
      // The summary line needs the version information only, so the keys and hash trees that
      // dump_mdmf reads are left alone.
      mutable_::Verinfo v = run_here(r.get_verinfo());
      out << pf("MDMF %s %d/%d %lld #%lld:%s %lld %s\n", si_s.c_str(), v.k, v.n, ll(v.datalength),
                ll(v.seqnum), b32(v.root_hash).c_str(), expiration, path.c_str());
    } else {
      out << "UNKNOWN mutable " << path << "\n";
    }
  } else if (ShareFile::is_valid_header(prefix)) {
    // The open descriptor is passed on to the container, its lease reader and read_immutable, so
    // the file is not opened again for each.
    ShareFile f(abs_sharefile, fd);
    const long long expiration = static_cast<long long>(earliest_expiration(f.get_leases(fd), now));
    ImmutableContents c = read_immutable(f, fd);
    ExtensionMap ueb = unpack_extension(c.uri_extension);
    // The line is fully formatted before any of it is written, so a share that fails while being
    // parsed leaves no partial line in the catalogue.
    out << pf("CHK %s %lld/%lld %lld %s %lld %s\n", si_s.c_str(),
              ll(ueb_number(ueb, "needed_shares")), ll(ueb_number(ueb, "total_shares")),
              ll(ueb_number(ueb, "size")), b32(util::uri_extension_hash(c.uri_extension)).c_str(),
              expiration, path.c_str());
  } else {
    out << "UNKNOWN really-unknown " << path << "\n";
  }
}

// Directory order is unspecified, so the names are sorted to make the output repeatable. An
// unreadable directory throws, and catalog_shares relies on that to report or skip it.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Describes the exception being handled, so it has to be called from inside a catch block.
void report_failure(const std::string& path, std::ostream& err) {
  err << "Error processing " << quoted(path) << "\n";
  err << "  " << platform::describe_failure(std::current_exception()) << "\n";
  err.flush();
}

// The share numbers of a storage-index directory in numeric order; a name
// that is not a share number is reported.
std::vector<std::pair<uint64_t, std::string>> share_files(const fs::path& si_dir,
                                                          std::ostream& err) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const std::string& name : sorted_names(si_dir)) {
    // At most 18 digits: the largest such number, 999999999999999999, fits into 64 bits, so the
    // conversion below cannot overflow.
    bool numeric =
        !name.empty() && name.size() <= 18 &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric) {
      try {
        // Thrown and caught on the spot, because report_failure takes its text from the current
        // exception.
        throw ValueError("not a share number: " + name);
      } catch (...) {
        report_failure((si_dir / name).string(), err);
      }
      continue;
    }
    // The name is kept beside the number, since the path must be built from the original text;
    // "07" and "7" have the same number.
    out.emplace_back(std::stoull(name), name);
  }
  // Orders by number, so that "2" precedes "10"; the names arrived in text order, where "10" comes
  // first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void catalog_shares(const std::vector<std::string>& nodedirs, double now, std::ostream& out,
                    std::ostream& err) {
  for (const std::string& nodedir : nodedirs) {
    const fs::path shares = fs::path(nodedir) / "storage" / "shares";
    std::vector<std::string> prefixes;
    // A node directory without a readable shares directory is left out without a message; failures
    // further down are reported.
    try {
      prefixes = sorted_names(shares);
    } catch (const std::exception&) {
      continue;
    }
    for (const std::string& prefix : prefixes) {
      // Skipped as a name and not descended into.
      if (prefix == "incoming") continue;
      const fs::path prefix_dir = shares / prefix;
      // The try blocks are nested so that a failure costs as little as possible: one bad file, one
      // storage-index directory or one prefix directory is reported, and the loop around it goes
      // on.
      try {
        for (const std::string& si_s : sorted_names(prefix_dir)) {
          const fs::path si_dir = prefix_dir / si_s;
          try {
            for (const auto& [n, name] : share_files(si_dir, err)) {
              const std::string file = (si_dir / name).string();
              try {
                describe_share(file, si_s, now, out);
              } catch (...) {
                report_failure(file, err);
              }
            }
          } catch (...) {
            report_failure(si_dir.string(), err);
          }
        }
      } catch (...) {
        report_failure(prefix_dir.string(), err);
      }
    }
  }
  out.flush();
}

// --- corrupt-share ---------------------------------------------------------------

void corrupt_share(const std::string& filename, std::mt19937_64& rng, std::ostream& out) {
  Bytes prefix = file_prefix(filename, 32);
  // start and end bound the block data as file positions, with end exclusive; file_size is where
  // the share data ends, which is not the end of the file.
  uint64_t start = 0, end = 0, file_size = 0;
  if (MutableShareFile::is_valid_header(prefix)) {
    MutableShareFile f(filename);
    MutableShareFile::Header h = f.read_header();
    // Enough is read at once to cover the header, and the first byte is checked before the header
    // is unpacked, so other formats are turned away early.
    Bytes data = f.readv({{0, 2000}}).at(0);
    if (data.empty() || data.view()[0] != SDMF_VERSION)
      throw AssertionError("non-SDMF mutable shares not supported");
    mutable_::SDMFHeader hdr = mutable_::unpack_header(data);
    if (hdr.version != 0) throw AssertionError("we only handle v0 SDMF files");
    // The header's offsets count from the start of the share data, so the container's data offset
    // is added. The block data runs up to the encrypted private key.
    start = MutableShareFile::DATA_OFFSET + hdr.offsets.at("share_data");
    end = MutableShareFile::DATA_OFFSET + hdr.offsets.at("enc_privkey");
    file_size = MutableShareFile::DATA_OFFSET + h.data_length;
  } else {
    ShareFile f(filename);
    immutable::ShareHeader hdr = immutable::parse_share_header(f.read_share_data(0, 68));
    // The same calculation for an immutable share, whose block data ends where the plaintext hash
    // tree begins.
    start = f.data_offset() + hdr.offsets.data;
    end = f.data_offset() + hdr.offsets.plaintext_hash_tree;
    file_size = f.lease_offset();
  }
  // Refused before the file is opened for writing. The test also protects the random choice below,
  // which needs start to be no greater than end - 1.
  if (start >= end || end > file_size || end < start)
    throw ValueError("the share has no block data to corrupt: [" + std::to_string(start) + ".." +
                     std::to_string(end) + ") in " + std::to_string(file_size) + " bytes");
  // The distribution includes both of its bounds, hence end - 1: for [100..200) the offset is
  // between 100 and 199.
  const uint64_t offset = std::uniform_int_distribution<uint64_t>(start, end - 1)(rng);
  const int bit = std::uniform_int_distribution<int>(0, 7)(rng);
  // The chosen position is printed and flushed before the file is touched, so it is known even if
  // the write fails. Offset 150 and bit 3 show as "150.b3".
  out << pf("[%lld..%lld):  %lld.b%d\n", ll(start), ll(end), ll(offset), bit);
  out.flush();

  int fd = ::open(filename.c_str(), O_RDWR | O_CLOEXEC);
  platform::throw_errno_if(fd < 0, filename);
  unsigned char byte = 0;
  bool ok = ::pread(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
  // XOR flips the one bit and leaves the other seven: bit 3 has the mask 0x08, so 0x41 becomes
  // 0x49. Flipping the same bit again would restore the byte.
  byte ^= static_cast<unsigned char>(1u << bit);
  // Nothing is written when the read failed, because the byte would then not be the file's own.
  ok = ok && ::pwrite(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
  // Saved before close(), which may change errno.
  const int saved = errno;
  ::close(fd);
  // A short read or write need not set errno, so EIO stands in when it is zero.
  if (!ok) throw OSError(saved == 0 ? EIO : saved, filename);
}

// --- option sets --------------------------------------------------------------------

namespace {

using Opts = platform::options::Options;

// Both bounds are inclusive. Callers without an upper limit pass SIZE_MAX.
void require_args(const std::vector<std::string>& args, size_t at_least, size_t at_most) {
  if (args.size() < at_least || args.size() > at_most)
    throw UsageError("Wrong number of arguments.");
}

class DumpShareCommandOptions : public BaseOptions {
 public:
  DumpShareCommandOptions() {
    add_flag("offsets", 0, "Display a table of section offsets.");
    add_flag("leases-only", 0, "Dump leases but not CHK contents.");
    set_synopsis("Usage: quarn [global-options] debug dump-share SHARE_FILENAME");
    set_description(
        "Print lots of information about the given share, by parsing the share's contents. This "
        "includes share type, lease information, encoding parameters, hash-tree roots, public "
        "keys, and segment sizes. This command also emits a verify-cap for the file that uses "
        "the share.");
  }
  void parse_args(std::vector<std::string> args) override {
    require_args(args, 1, 1);
    // The absolute form matters beyond opening the file: with a bare "3" typed inside the share's
    // directory, storage_index_guess would find no parent name and the verify-cap would be
    // missing.
    set_value("filename", util::argv_to_abspath(args[0]));
  }
};

class DumpCapCommandOptions : public BaseOptions {
 public:
  DumpCapCommandOptions() {
    // The values stay text here; cap_secrets decodes them, and lets --client-secret take
    // precedence over --client-dir.
    add_option("nodeid", 'n', std::nullopt,
               "Specify the storage server nodeid (ASCII), to construct WE and secrets.");
    add_option("client-secret", 'c', std::nullopt,
               "Specify the client's base secret (ASCII), to construct secrets.");
    add_option("client-dir", 'd', std::nullopt,
               "Specify the client's base directory, from which a -c secret will be read.");
    set_synopsis("Usage: quarn [global-options] debug dump-cap [options] FILECAP");
    set_description(
        "Print information about the given cap-string (aka: URI, file-cap, dir-cap, read-cap, "
        "write-cap). The URI string is parsed and unpacked. This prints the type of the cap, "
        "its storage index, and any derived keys. If nodeid and/or client-secret are provided, "
        "the write enabler and the lease renewal and cancel secrets are printed as well.");
  }
  void parse_args(std::vector<std::string> args) override {
    require_args(args, 1, 1);
    set_value("cap", args[0]);
  }
};

class FindSharesCommandOptions : public BaseOptions {
 public:
  FindSharesCommandOptions() {
    set_synopsis("Usage: quarn [global-options] debug find-shares STORAGE_INDEX NODEDIRS..");
    set_description(
        "Locate all shares for the given storage index. This command looks through one or more "
        "node directories to find the shares. It returns a list of filenames, one per line, for "
        "each share file found.");
  }
  void parse_args(std::vector<std::string> args) override {
    // One argument is enough, so a storage index without node directories is accepted and prints
    // nothing.
    require_args(args, 1, SIZE_MAX);
    set_value("storage-index", args[0]);
    std::vector<std::string> dirs;
    for (size_t i = 1; i < args.size(); ++i) dirs.push_back(util::argv_to_abspath(args[i]));
    set_values("nodedirs", std::move(dirs));
  }
};

class CatalogSharesCommandOptions : public BaseOptions {
 public:
  CatalogSharesCommandOptions() {
    set_synopsis("Usage: quarn [global-options] debug catalog-shares NODEDIRS..");
    set_description(
        "Locate all shares in the given node directories and emit a one-line summary of each "
        "share. Run it on all your servers, concatenate the results, then sort the result; "
        "shares of one file then sit next to each other, so that files with missing or "
        "damaged shares stand out.");
  }
  void parse_args(std::vector<std::string> args) override {
    std::vector<std::string> dirs;
    for (const auto& a : args) dirs.push_back(util::argv_to_abspath(a));
    set_values("nodedirs", std::move(dirs));
  }
  void post_options() override {
    BaseOptions::post_options();
    // The check sits here because parse_args accepts any number of directories, including none.
    if (values("nodedirs").empty()) throw UsageError("must specify at least one node directory");
  }
};

class CorruptShareCommandOptions : public BaseOptions {
 public:
  CorruptShareCommandOptions() {
    // The option takes any text at this point; do_debug refuses everything but the default.
    add_option("offset", 'o', "block-random", "Specify which bit to flip.");
    set_synopsis("Usage: quarn [global-options] debug corrupt-share SHARE_FILENAME");
    set_description(
        "Corrupt the given share by flipping a bit. This will cause a verifying/downloading "
        "client to log an integrity-check failure incident, and downloads will proceed with a "
        "different share. The --offset parameter is reserved for choosing which bit to flip; "
        "only 'block-random', a random bit of the block data, is implemented. Obviously, this "
        "command should not be used in normal operation.");
  }
  void parse_args(std::vector<std::string> args) override {
    require_args(args, 1, 1);
    set_value("filename", args[0]);
  }
};

// Keeps a retired subcommand parseable, so that do_debug can tell the user what to run instead and
// return 1.
class ObsoleteCommandOptions : public BaseOptions {
 public:
  explicit ObsoleteCommandOptions(const std::string& name) {
    set_synopsis("Usage: quarn debug " + name + " (OBSOLETE)");
  }
};

// Links each subcommand name to a factory for its options. The names must match those compared in
// do_debug, apart from flogtool, which run_debug handles.
class DebugOptions : public BaseOptions {
 public:
  DebugOptions() {
    add_subcommand(
        "dump-share", [] { return std::make_unique<DumpShareCommandOptions>(); },
        "Unpack and display the contents of a share (uri_extension and leases).");
    add_subcommand(
        "dump-cap", [] { return std::make_unique<DumpCapCommandOptions>(); },
        "Unpack a read-cap or write-cap.");
    add_subcommand(
        "find-shares", [] { return std::make_unique<FindSharesCommandOptions>(); },
        "Locate sharefiles in node dirs.");
    add_subcommand(
        "catalog-shares", [] { return std::make_unique<CatalogSharesCommandOptions>(); },
        "Describe all shares in node dirs.");
    add_subcommand(
        "corrupt-share", [] { return std::make_unique<CorruptShareCommandOptions>(); },
        "Corrupt a share by flipping a bit.");
    add_subcommand(
        "repl", [] { return std::make_unique<ObsoleteCommandOptions>("repl"); }, "OBSOLETE");
    add_subcommand(
        "trial", [] { return std::make_unique<ObsoleteCommandOptions>("trial"); }, "OBSOLETE");
    add_subcommand("flogtool", make_flogtool_options, "Utilities to access log files.");
    set_synopsis("Usage: quarn [global-options] debug COMMAND");
  }
  std::string text_form() const override {
    return BaseOptions::text_form() +
           "\nPlease run e.g. 'quarn debug dump-share --help' for more details on each\n"
           "subcommand.\n";
  }
  void post_options() override {
    BaseOptions::post_options();
    // run_debug and do_debug dereference the subcommand's options without a test, and this check
    // is what allows them to.
    if (!subcommand()) throw UsageError("must specify a subcommand");
  }
};

CapSecrets cap_secrets(const Opts& o) {
  CapSecrets s;
  if (const auto& n = o.value("nodeid")) {
    // The node id is lower-cased before decoding, so it may be typed in capitals; the client
    // secret is decoded as given.
    std::string lower = *n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.nodeid = util::a2b(lower);
  }
  if (const auto& c = o.value("client-secret")) {
    s.client_secret = util::a2b(*c);
  } else if (const auto& d = o.value("client-dir")) {
    // Only an OSError is absorbed. Other exceptions, such as from decoding, go on to the caller.
    try {
      std::string text = to_text(util::read((fs::path(*d) / "private" / "secret").string()));
      // Strips the line end that a text file usually carries, so that just the base32 text reaches
      // the decoder.
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
      s.client_secret = util::a2b(text);
    } catch (const OSError&) {
      // No readable secret: the secrets are left out.
    }
  }
  return s;
}

int do_debug(Opts& options) {
  // The subcommand's options have streams of their own, so the parent's are handed down first; the
  // functions below write to sub.out() and sub.err().
  Opts& sub = *options.subcommand_options();
  sub.set_out(&options.out());
  sub.set_err(&options.err());
  sub.set_in(&options.in());
  const std::string& name = *options.subcommand();
  if (name == "dump-share") {
    // Positional initialisation: the order must match the fields offsets and leases_only.
    DumpShareOptions d{sub.flag("offsets"), sub.flag("leases-only")};
    // The time is read once and passed in, so all leases of a dump are measured against the same
    // moment.
    dump_share(*sub.value("filename"), d, now_seconds(), sub.out());
  } else if (name == "dump-cap") {
    dump_cap(*sub.value("cap"), cap_secrets(sub), sub.out());
  } else if (name == "find-shares") {
    find_shares(*sub.value("storage-index"), sub.values("nodedirs"), sub.out());
  } else if (name == "catalog-shares") {
    catalog_shares(sub.values("nodedirs"), now_seconds(), sub.out(), sub.err());
  } else if (name == "corrupt-share") {
    if (sub.value("offset") != "block-random") throw ValueError("other offsets not implemented");
    // Seeded afresh on each run. corrupt_share takes the generator as a parameter, so another
    // caller can pass one with a fixed seed and get a repeatable choice.
    std::mt19937_64 rng{std::random_device{}()};
    corrupt_share(*sub.value("filename"), rng, sub.out());
  } else if (name == "repl") {
    sub.err() << "'quarn debug repl' is obsolete. Please run the program under a debugger "
                 "such as gdb instead.\n";
    sub.err().flush();
    return 1;
  } else if (name == "trial") {
    sub.err() << "'quarn debug trial' is obsolete. Please run the test suite with 'make test' "
                 "(or ctest in a build tree) instead.\n";
    sub.err().flush();
    return 1;
  }
  // A name that matches no branch also arrives here and counts as success, so a new subcommand
  // needs its branch above as well as its entry in DebugOptions.
  return 0;
}

// Local, blocking file work, done on the event loop; flogtool tail waits
// there for a node's events.
asio::awaitable<int> run_debug(Opts& options) {
  // All other subcommands finish inside this call without suspending; flogtool is awaited, so the
  // loop stays free while it waits.
  if (options.subcommand() != "flogtool") co_return do_debug(options);
  Opts& sub = *options.subcommand_options();
  sub.set_out(&options.out());
  sub.set_err(&options.err());
  sub.set_in(&options.in());
  co_return co_await do_flogtool(sub);
}

}  // namespace

// There is a single top-level entry; the subcommands are declared inside DebugOptions and not in
// this table.
CommandTable debug_commands() {
  CommandTable table;
  table.push_back(Command{"debug",
                          "debug subcommands: use 'quarn debug' for a list.",
                          [] { return std::make_unique<DebugOptions>(); },
                          run_debug,
                          {}});
  return table;
}

}  // namespace orvanta::scripts
