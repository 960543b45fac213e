/*
 * Keeps one mutable share, with its header, leases and data, in a single file that is changed in
 * place. An operation opens a descriptor, lets read_header() validate the layout and set version_,
 * and then works from the returned Header; changes end with commit(). The version picks the lease
 * schema, so the header has to be read before slots are decoded. Data growth can push the
 * extra-lease area towards the end of the file, so code that changes the layout updates the Header
 * in step with the file. Cancelling the last lease removes the file.
 */
#include "orvanta/storage/mutable.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "orvanta/storage/common.h"
#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"

namespace orvanta::storage {

namespace {

// Each text is 27 bytes long, and the 5 bytes appended below bring a marker to 32.
constexpr std::string_view kMarkerText1 = "Quarn mutable container v1\n";
constexpr std::string_view kMarkerText2 = "Quarn mutable container v2\n";

}  // namespace

Bytes mutable_marker_v1() {
  static const Bytes m = Bytes(kMarkerText1) + Bytes("\x75\x09\x44\x03\x8e", 5);
  return m;
}

Bytes mutable_marker_v2() {
  static const Bytes m = Bytes(kMarkerText2) + util::tagged_hash(util::MUTABLE_CONTAINER_HEADER_TAG,
                                                                 BytesView(kMarkerText2), 5);
  return m;
}

// Fewer than 32 bytes is a plain no rather than an error, which lets get_share_file() hand short
// files to ShareFile.
bool MutableShareFile::is_valid_header(BytesView first) {
  if (first.size() < 32) return false;
  BytesView m = first.substr(0, 32);
  return m == mutable_marker_v1().view() || m == mutable_marker_v2().view();
}

MutableShareFile::MutableShareFile(std::string path, FileSystemPtr fs)
    : home_(std::move(path)), fs_(std::move(fs)) {
  // A missing file leaves version_ at its default of 2. An existing one is validated at once, so a
  // corrupt container throws here and not at its first use.
  if (!fs_->stat(home_)) return;  // ready for create()
  ShareFd fd(fs_, home_, ShareFd::Mode::read);
  (void)read_header(fd);
}

MutableShareFile::MutableShareFile(std::string path, const ShareFd& fd)
    : home_(std::move(path)), fs_(fd.filesystem()) {
  (void)read_header(fd);
}

// unpublished_ is set by create() alone, so an object opened on an existing container uses
// Mode::write.
ShareFd MutableShareFile::open_for_change() const {
  return ShareFd(fs_, home_, unpublished_ ? ShareFd::Mode::write_direct : ShareFd::Mode::write);
}

void MutableShareFile::create(const Nodeid& my_nodeid, const WriteEnablerSecret& write_enabler,
                              bool unpublished) {
  // version_ must agree with the marker written below, since schema() uses it to encode later
  // leases.
  version_ = 2;
  unpublished_ = unpublished;
  Bytes b = mutable_marker_v2();
  b += my_nodeid.view();
  b += write_enabler.view();
  put_u64(b, 0);
  // With no data yet, the extra-lease area starts right where the data area does, at 468.
  put_u64(b, DATA_OFFSET);
  // Zero bytes give the four slots owner number 0, which marks them empty. With the count after
  // them the file is 100 + 368 + 4 = 472 bytes.
  b += Bytes(4 * LEASE_SIZE, 0);
  put_u32(b, 0);
  ShareFd fd(fs_, home_, ShareFd::Mode::create);
  fd.pwrite(0, b);
  fd.commit();
}

MutableShareFile::Header MutableShareFile::read_header() const {
  ShareFd fd(fs_, home_, ShareFd::Mode::read);
  return read_header(fd);
}

// Besides returning the fields, this sets version_ from the marker, even though the method is
// const; schema() depends on that.
MutableShareFile::Header MutableShareFile::read_header(const ShareFd& fd) const {
  Bytes raw = fd.pread(0, HEADER_SIZE);
  BytesView m = raw.view().substr(0, 32);
  if (m == mutable_marker_v1().view())
    const_cast<MutableShareFile*>(this)->version_ = 1;
  else if (m == mutable_marker_v2().view())
    const_cast<MutableShareFile*>(this)->version_ = 2;
  else
    throw UnknownMutableContainerVersionError(home_, raw);
  uint64_t fsize = fd.size();
  auto corrupt = [&] { return UnknownMutableContainerVersionError(home_, raw); };
  if (raw.size() < HEADER_SIZE) throw corrupt();
  Header h{Nodeid(raw.substr(32, 20)), WriteEnablerSecret(raw.substr(52, 32))};
  // The order of the tests below matters for unsigned arithmetic: a file of at least 472 bytes
  // keeps fsize - 4 from wrapping, and an offset of at least 468 does the same for the data-length
  // test. A new container just passes, with offset 468 <= 472 - 4 and data length 0 <= 468 - 468.
  h.data_length = get_u64(raw, DATA_LENGTH_OFFSET);
  h.extra_lease_offset = get_u64(raw, EXTRA_LEASE_OFFSET);
  // Every field must describe bytes that are in the file.
  if (fsize < DATA_OFFSET + 4 || h.extra_lease_offset < DATA_OFFSET ||
      h.extra_lease_offset > fsize - 4 || h.data_length > h.extra_lease_offset - DATA_OFFSET)
    throw corrupt();
  Bytes count = fd.pread(h.extra_lease_offset, 4);
  h.num_extra_leases = get_u32(count, 0);
  // The product is computed in 64 bits, so even the largest 32-bit count can't overflow it. In a
  // 472-byte file, a count of 1 needs 92 bytes where 0 are left and is refused.
  if (LEASE_SIZE * h.num_extra_leases > fsize - 4 - h.extra_lease_offset) throw corrupt();
  return h;
}

ReadData MutableShareFile::readv(const ReadVector& readv) const {
  return this->readv(readv, ShareFd(fs_, home_, ShareFd::Mode::read));
}

ReadData MutableShareFile::readv(const ReadVector& readv, const ShareFd& fd) const {
  Header h = read_header(fd);
  ReadData out;
  out.reserve(readv.size());
  for (const auto& [o, len] : readv) {
    // A read starting at or past the end still adds an empty entry, so results line up with
    // requests by index. The test also keeps data_length - o below from wrapping. With 10 bytes of
    // data, a read of 5 at offset 8 is cut to 2.
    if (o >= h.data_length) {
      out.emplace_back();
      continue;
    }
    out.push_back(fd.pread(DATA_OFFSET + o, std::min<uint64_t>(len, h.data_length - o)));
  }
  return out;
}

namespace {

// Runs the tests in order; `read(i)` gives the bytes of test i.
bool run_testv(const TestVector& testv, const std::function<Bytes(size_t)>& read) {
  // The first mismatch ends the run, so an unknown operator in a later entry is not reached.
  for (size_t i = 0; i < testv.size(); ++i) {
    const auto& t = testv[i];
    util::precondition(t.op == "eq"_b, "unknown test vector operator", t.op);
    if (read(i) != t.specimen) return false;
  }
  return true;
}

}  // namespace

// The ranges are all read through one readv() call before anything is compared. Reads are cut at
// the end of the data, so a specimen reaching past it fails.
bool MutableShareFile::check_testv(const TestVector& testv) const {
  ReadVector rv;
  rv.reserve(testv.size());
  for (const auto& t : testv) rv.push_back({t.offset, t.size});
  ReadData data = readv(rv);
  return run_testv(testv, [&](size_t i) { return data[i]; });
}

// Each read yields nothing, so an entry passes just when its specimen is empty, whatever its
// offset and size.
bool EmptyShare::check_testv(const TestVector& testv) const {
  return run_testv(testv, [](size_t) { return Bytes(); });
}

// Writes one data vector, moving the lease area and filling a gap first where needed. h is changed
// along with the file because writev() passes the same Header to the next vector.
void MutableShareFile::write_data_vector(ShareFd& fd, Header& h, uint64_t offset, BytesView data) {
  // Testing the offset first keeps the subtraction from wrapping, and the limit then keeps the
  // sums below from overflowing, even for an offset of 2^64 - 1.
  if (offset > MAX_SIZE || data.size() > MAX_SIZE - offset)
    throw DataTooLargeError("DataTooLargeError(" + std::to_string(MAX_SIZE) + ", " +
                            std::to_string(offset) + ", " + std::to_string(data.size()) + ")");
  uint64_t end = offset + data.size();
  // Taken before the lease area moves, since that write can lengthen the file and the gap filling
  // below needs the old end.
  uint64_t size_before = fd.size();
  if (end >= h.data_length) {
    // Writing 10 bytes into a new container gives 468 + 10 = 478 > 468, so the 4-byte area moves
    // to 478 and the file grows to 482 bytes.
    if (DATA_OFFSET + end > h.extra_lease_offset) {
      // Move the extra-lease area behind the new end: the copy is written
      // and its offset stored before the old bytes are cleared, so no lease
      // is lost whenever the process stops. Writing past the end of the
      // file leaves a hole rather than zeros.
      uint64_t area_size = 4 + LEASE_SIZE * h.num_extra_leases;
      Bytes area = fd.pread(h.extra_lease_offset, area_size);
      uint64_t new_offset = DATA_OFFSET + end;
      fd.pwrite(new_offset, area);
      fd.pwrite(EXTRA_LEASE_OFFSET, u64_bytes(new_offset));
      // The old and new areas can overlap, so clearing stops at the new start. With one extra
      // lease the area is 96 bytes at 468; a 3-byte write moves it to 471, and clearing all 96
      // bytes would wipe out the copy. Just 468 to 470 are cleared.
      uint64_t clear_end = std::min(h.extra_lease_offset + area_size, new_offset);
      fd.zero(h.extra_lease_offset, clear_end - h.extra_lease_offset);
      h.extra_lease_offset = new_offset;
    }
    // Shortening in writev() leaves the cut-off bytes in the file, so a gap must be zeroed or they
    // would show up as data again. With length 3 and a write at 6, bytes 471 to 473 are cleared.
    if (offset > h.data_length) {
      // Bytes beyond the old end of the file are already a zero hole.
      uint64_t from = DATA_OFFSET + h.data_length;
      uint64_t to = std::min(DATA_OFFSET + offset, size_before);
      if (to > from) fd.zero_unread(from, to - from);
    }
    fd.pwrite(DATA_LENGTH_OFFSET, u64_bytes(end));
    h.data_length = end;
  }
  fd.pwrite(DATA_OFFSET + offset, data);
}

void MutableShareFile::writev(const DataVector& datav, std::optional<Offset> new_length) {
  // One descriptor and one Header serve all the vectors, so later ones see the length and lease
  // offset left by earlier ones.
  ShareFd fd = open_for_change();
  Header h = read_header(fd);
  try {
    for (const auto& [off, data] : datav) write_data_vector(fd, h, off, data);
  } catch (const DataTooLargeError&) {
    // The data vectors before the one too large stay written.
    fd.commit();
    // Rethrowing skips new_length, so a failed call does not shorten the data.
    throw;
  }
  // Shortening changes the length field and nothing else; the lease area stays where it is. With 8
  // bytes of data, a new length of 20 is ignored and 3 is stored.
  if (new_length && *new_length < h.data_length)
    fd.pwrite(DATA_LENGTH_OFFSET, u64_bytes(*new_length));
  fd.commit();
}

void MutableShareFile::check_write_enabler(const WriteEnablerSecret& write_enabler,
                                           std::string_view si_s) const {
  Header h = read_header();
  if (util::timing_safe_compare(write_enabler.view(), h.write_enabler.view())) return;
  std::string nodeid = util::nodeid_b2a(h.write_enabler_nodeid.view());
  log::msg(log::Format{"bad write enabler on SI %(si)s, recorded by nodeid %(nodeid)s"},
           log::Json{{"si", std::string(si_s)},
                     {"nodeid", nodeid},
                     {"level", log::WEIRD},
                     {"facility", "quarn.storage"}});
  throw BadWriteEnablerError("The write enabler was recorded by nodeid '" + nodeid + "'.");
}

// Slot 2 is at 100 + 184 = 284, while slot 5 is at the extra-lease offset + 4 + 92. Pass a current
// Header, since that offset moves as data grows.
uint64_t MutableShareFile::slot_offset(const Header& h, uint64_t slot) {
  if (slot < 4) return HEADER_SIZE + LEASE_SIZE * slot;
  return h.extra_lease_offset + 4 + LEASE_SIZE * (slot - 4);
}

// read_header() has already checked that the extra slots lie within the file, so h must come from
// the same descriptor.
std::vector<std::pair<uint64_t, LeaseInfo>> MutableShareFile::read_slots(const ShareFd& fd,
                                                                         const Header& h) const {
  std::vector<std::pair<uint64_t, LeaseInfo>> out;
  Bytes fixed = fd.pread(HEADER_SIZE, 4 * LEASE_SIZE);
  Bytes extra = fd.pread(h.extra_lease_offset + 4, LEASE_SIZE * h.num_extra_leases);
  for (uint64_t i = 0; i < 4; ++i)
    out.emplace_back(i, schema().unserialize(fixed.view().substr(i * LEASE_SIZE, LEASE_SIZE)));
  for (uint64_t k = 0; k < h.num_extra_leases; ++k)
    out.emplace_back(4 + k, schema().unserialize(extra.view().substr(k * LEASE_SIZE, LEASE_SIZE)));
  return out;
}

std::vector<LeaseInfo> MutableShareFile::get_leases() const {
  return get_leases(ShareFd(fs_, home_, ShareFd::Mode::read));
}

// Empty slots are dropped, so an index into the result is not a slot number once there is a gap.
std::vector<LeaseInfo> MutableShareFile::get_leases(const ShareFd& fd) const {
  Header h = read_header(fd);
  std::vector<LeaseInfo> out;
  for (auto& [slot, lease] : read_slots(fd, h))
    if (lease.owner_num() != 0) out.push_back(std::move(lease));
  return out;
}

void MutableShareFile::add_lease(std::optional<uint64_t> available_space, const LeaseInfo& lease) {
  util::precondition(lease.owner_num() != 0, "owner number 0 marks an empty slot");
  // Serializing before the file is opened means a lease this schema can't store is refused with
  // nothing touched.
  Bytes record = schema().serialize(lease);
  ShareFd fd = open_for_change();
  Header h = read_header(fd);
  // The first empty slot is reused without looking at available_space, as the file does not grow.
  for (const auto& [slot, l] : read_slots(fd, h)) {
    if (l.owner_num() == 0) {
      fd.pwrite(slot_offset(h, slot), record);
      fd.commit();
      return;
    }
  }
  // An absent limit means no check. Exactly 92 bytes is enough for a new slot; 91 is not.
  if (available_space && *available_space < LEASE_SIZE) throw NoSpace("NoSpace()");
  util::precondition(h.num_extra_leases < 0xffffffffu, "too many leases");
  // The record goes in before the count is raised, so the count does not take in a slot still to
  // be written.
  fd.pwrite(slot_offset(h, 4 + h.num_extra_leases), record);
  fd.pwrite(h.extra_lease_offset, u32_bytes(h.num_extra_leases + 1));
  fd.commit();
}

std::string MutableShareFile::nodeid_list(
    const std::vector<std::pair<uint64_t, LeaseInfo>>& slots) const {
  std::string s;
  bool first = true;
  for (const auto& [slot, l] : slots) {
    if (l.owner_num() == 0) continue;
    if (!first) s += ",";
    first = false;
    s += "'" + util::nodeid_b2a(l.nodeid() ? l.nodeid()->bytes() : Bytes(20, 0)) + "'";
  }
  return s;
}

void MutableShareFile::renew_lease(const LeaseRenewSecret& renew_secret, double new_expire_time) {
  ShareFd fd = open_for_change();
  Header h = read_header(fd);
  auto slots = read_slots(fd, h);
  for (const auto& [slot, l] : slots) {
    // The owner test comes first because an empty slot still has a secret field that could be
    // compared.
    if (l.owner_num() == 0 || !l.is_renew_secret(renew_secret)) continue;
    // A time that is not later is accepted silently and nothing is written, so renewing can't
    // shorten a lease. The search ends at the first match either way.
    if (new_expire_time > l.get_expiration_time()) {
      fd.pwrite(slot_offset(h, slot), schema().serialize(l.renew(new_expire_time)));
      fd.commit();
    }
    return;
  }
  throw IndexError("Unable to renew non-existent lease. I have leases accepted by nodeids: " +
                   nodeid_list(slots) + " .");
}

void MutableShareFile::add_or_renew_lease(std::optional<uint64_t> available_space,
                                          const LeaseInfo& lease) {
  util::precondition(lease.owner_num() != 0, "owner number 0 marks an empty slot");
  // IndexError is the signal that no lease has this renew secret. When one does, just its
  // expiration changes; the cancel secret and node id passed in are ignored.
  try {
    renew_lease(LeaseRenewSecret(lease.renew_secret()), lease.get_expiration_time());
    return;
  } catch (const IndexError&) {
  }
  add_lease(available_space, lease);
}

uint64_t MutableShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  uint64_t size = 0;
  {
    ShareFd fd = open_for_change();
    Header h = read_header(fd);
    auto slots = read_slots(fd, h);
    // Owner number 0 is what frees the slot; the extra-slot count is not lowered, and add_lease()
    // can fill the slot again.
    Bytes blank = schema().serialize(LeaseInfo());
    bool matched = false;
    size_t remaining = 0;
    for (const auto& [slot, l] : slots) {
      if (l.owner_num() == 0) continue;
      // The loop goes on after a match, so all leases sharing this cancel secret are cancelled
      // together.
      if (l.is_cancel_secret(cancel_secret)) {
        fd.pwrite(slot_offset(h, slot), blank);
        matched = true;
      } else {
        ++remaining;
      }
    }
    if (!matched)
      throw IndexError("Unable to cancel non-existent lease. I have leases accepted by nodeids: " +
                       nodeid_list(slots) + " .");
    if (remaining > 0) {
      fd.commit();
      return 0;
    }
    // The last lease goes with the container: nothing to write first.
    size = fd.size();
  }
  // Reached when no lease is left, after the block above has let go of its descriptor. The size
  // returned is that of the removed file.
  unlink();
  return size;
}

void MutableShareFile::unlink() { fs_->remove(home_); }

MutableShareFile create_mutable_sharefile(std::string path, const Nodeid& my_nodeid,
                                          const WriteEnablerSecret& write_enabler, FileSystemPtr fs,
                                          bool unpublished) {
  MutableShareFile ms(std::move(path), std::move(fs));
  ms.create(my_nodeid, write_enabler, unpublished);
  return ms;
}

std::variant<ShareFile, MutableShareFile> get_share_file(const std::string& path,
                                                         FileSystemPtr fs) {
  return get_share_file(path, ShareFd(std::move(fs), path, ShareFd::Mode::read));
}

std::variant<ShareFile, MutableShareFile> get_share_file(const std::string& path,
                                                         const ShareFd& fd) {
  // Whatever lacks a mutable marker, including a file under 32 bytes, goes to ShareFile, which
  // makes its own check.
  if (MutableShareFile::is_valid_header(fd.pread(0, 32))) return MutableShareFile(path, fd);
  return ShareFile(path, fd);
}

}  // namespace orvanta::storage
