// The mutable share container (a slot).
//
// File layout, integers big-endian:
//   0   format marker (32): "Quarn mutable container v<N>\n" + 5 bytes
//   32  write-enabler node id (20)
//   52  write enabler (32), in the clear
//   84  data length (8)
//   92  extra-lease offset (8)
//   100 lease slots 0-3, 92 bytes each (owner number 0 = empty)
//   468 data area, up to the extra-lease offset
//   extra-lease offset: extra slot count (4), then 92-byte slots 4, 5, ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/errors.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/lease.h"
#include "orvanta/storage_schema.h"

namespace orvanta::storage {

// The two format markers.
Bytes mutable_marker_v1();
Bytes mutable_marker_v2();

class MutableShareFile {
 public:
  static constexpr uint64_t HEADER_SIZE = 100;
  static constexpr uint64_t LEASE_SIZE = 92;
  static constexpr uint64_t DATA_OFFSET = HEADER_SIZE + 4 * LEASE_SIZE;  // 468
  static constexpr uint64_t DATA_LENGTH_OFFSET = 84;
  static constexpr uint64_t EXTRA_LEASE_OFFSET = 92;
  static constexpr uint64_t MAX_SIZE = 69105000000000000ULL;

  static bool is_valid_header(BytesView first_32_bytes);

  // An existing container (its marker selects the version, else
  // UnknownMutableContainerVersionError), or for a missing path a version 2
  // object ready for create(). Every later operation goes through `fs`.
  explicit MutableShareFile(std::string path, FileSystemPtr fs = posix_filesystem());
  // An existing container through a descriptor of `path` the caller holds.
  MutableShareFile(std::string path, const ShareFd& fd);

  // Writes the 472-byte new container; the file must not exist. An
  // `unpublished` container (a sibling not yet moved into place as a share)
  // is written straight through rather than through undo journals.
  void create(const Nodeid& my_nodeid, const WriteEnablerSecret& write_enabler,
              bool unpublished = false);

  const std::string& home() const { return home_; }
  const FileSystemPtr& filesystem() const { return fs_; }
  int version() const { return version_; }

  // Header fields, each checked against the file's size (corrupt:
  // UnknownMutableContainerVersionError).
  struct Header {
    Nodeid write_enabler_nodeid;
    WriteEnablerSecret write_enabler;
    uint64_t data_length = 0;
    uint64_t extra_lease_offset = 0;
    uint32_t num_extra_leases = 0;
  };
  Header read_header() const;

  uint64_t get_length() const { return read_header().data_length; }
  ReadData readv(const ReadVector& readv) const;
  // The same through a descriptor of the file the caller holds.
  ReadData readv(const ReadVector& readv, const ShareFd& fd) const;
  bool check_testv(const TestVector& testv) const;
  // Applies the data vectors in order, then shortens the data to new_length
  // when that is smaller. DataTooLargeError beyond MAX_SIZE.
  void writev(const DataVector& datav, std::optional<Offset> new_length);
  // BadWriteEnablerError (after a WEIRD log) on a mismatch.
  void check_write_enabler(const WriteEnablerSecret& write_enabler, std::string_view si_s) const;

  std::vector<LeaseInfo> get_leases() const;
  std::vector<LeaseInfo> get_leases(const ShareFd& fd) const;
  void add_lease(std::optional<uint64_t> available_space, const LeaseInfo& lease);
  void renew_lease(const LeaseRenewSecret& renew_secret, double new_expire_time);
  void add_or_renew_lease(std::optional<uint64_t> available_space, const LeaseInfo& lease);
  uint64_t cancel_lease(const CancelSecret& cancel_secret);
  void unlink();

 private:
  const LeaseSerializer& schema() const { return version_ == 1 ? v1_mutable : v2_mutable; }
  Header read_header(const ShareFd& fd) const;
  static uint64_t slot_offset(const Header& h, uint64_t slot);
  // (slot number, lease) of every slot, empty ones included.
  std::vector<std::pair<uint64_t, LeaseInfo>> read_slots(const ShareFd& fd, const Header& h) const;
  void write_data_vector(ShareFd& fd, Header& h, uint64_t offset, BytesView data);
  ShareFd open_for_change() const;
  std::string nodeid_list(const std::vector<std::pair<uint64_t, LeaseInfo>>& slots) const;

  std::string home_;
  FileSystemPtr fs_;
  int version_ = 2;
  bool unpublished_ = false;
};

// A share that does not exist, for evaluating test vectors.
class EmptyShare {
 public:
  bool check_testv(const TestVector& testv) const;
};

// Creates the container (see MutableShareFile::create) and returns it open.
MutableShareFile create_mutable_sharefile(std::string path, const Nodeid& my_nodeid,
                                          const WriteEnablerSecret& write_enabler,
                                          FileSystemPtr fs = posix_filesystem(),
                                          bool unpublished = false);

// Opens a share file as the container kind its first 32 bytes name.
std::variant<ShareFile, MutableShareFile> get_share_file(const std::string& path,
                                                         FileSystemPtr fs = posix_filesystem());
// The same through a descriptor of `path` the caller holds (one open for a
// walk that also reads the leases).
std::variant<ShareFile, MutableShareFile> get_share_file(const std::string& path,
                                                         const ShareFd& fd);

}  // namespace orvanta::storage
