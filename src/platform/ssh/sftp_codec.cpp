/*
 * Translates between the SFTP byte stream and typed requests and replies. Incoming bytes are cut
 * into packets by their length prefix, and a bounds-checked cursor then decodes each packet into a
 * Request. An extended request is decoded in two steps: its payload is first kept raw, then
 * checked or split according to the extension's name. Most replies are built by reserving the
 * length field, appending the body and filling the length in last.
 */
#include "platform/ssh/sftp_codec.h"

#include <cstring>

namespace platform::ssh::sftp {

namespace {

// Reads big-endian, so 00 00 01 02 gives 258. The caller must have checked that four bytes are
// there. Each byte is widened before its shift, since a high byte shifted by 24 as a plain int
// could reach the sign bit.
uint32_t load_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A bounds-checked cursor over a packet; every read fails (false) rather
// than run past the end.
class Reader {
 public:
  explicit Reader(BytesView b) : b_(b) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = load_u32(b_.udata() + pos_);
    pos_ += 4;
    return true;
  }
  // Checking for all eight bytes first means the two halves cannot fail, and a short packet leaves
  // the cursor where it was.
  bool u64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (left() < 8) return false;
    u32(hi);
    u32(lo);
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  bool string(Bytes& v) {
    uint32_t n = 0;
    if (left() < 4) return false;
    n = load_u32(b_.udata() + pos_);
    // The length is only peeked at until the whole string is known to fit, so a failure does not
    // move the cursor. Subtracting on the left avoids a sum with the peer's number: with 10 bytes
    // left, a length of 6 fits and 7 is refused.
    if (left() - 4 < n) return false;
    pos_ += 4;
    v = Bytes(b_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // The flags word says which fields follow, and they are read in the fixed order that
  // append_attrs() writes. A failure part way leaves the earlier fields set in `a`, so its
  // contents count only when this returns true.
  bool attrs(Attrs& a) {
    uint32_t flags = 0;
    if (!u32(flags)) return false;
    if (flags & ATTR_SIZE) {
      uint64_t v = 0;
      if (!u64(v)) return false;
      a.size = v;
    }
    if (flags & ATTR_UIDGID) {
      uint32_t u = 0, g = 0;
      if (!u32(u) || !u32(g)) return false;
      a.uid = u;
      a.gid = g;
    }
    if (flags & ATTR_PERMISSIONS) {
      uint32_t v = 0;
      if (!u32(v)) return false;
      a.permissions = v;
    }
    if (flags & ATTR_ACMODTIME) {
      uint32_t at = 0, mt = 0;
      if (!u32(at) || !u32(mt)) return false;
      a.atime = at;
      a.mtime = mt;
    }
    if (flags & ATTR_EXTENDED) {
      uint32_t count = 0;
      if (!u32(count)) return false;
      // Each pair takes at least 8 bytes: a count that cannot fit is refused
      // before anything is reserved.
      if (count > left() / 8) return false;
      for (uint32_t i = 0; i < count; ++i) {
        Bytes type, data;
        if (!string(type) || !string(data)) return false;
        a.extended.emplace_back(std::move(type), std::move(data));
      }
    }
    return true;
  }
  Bytes rest() {
    Bytes r(b_.substr(pos_));
    pos_ = b_.size();
    return r;
  }
  size_t left() const { return b_.size() - pos_; }
  bool done() const { return pos_ == b_.size(); }

 private:
  BytesView b_;
  size_t pos_ = 0;
};

// The result is incomplete until it has gone through finish(), because its length field still
// reads zero.
Bytes start(uint8_t type, uint32_t id) {
  Bytes b;
  append_u32(b, 0);  // length, filled in by finish()
  b.push_back(type);
  append_u32(b, id);
  return b;
}

Bytes finish(Bytes b) {
  // The length does not count its own four bytes: a reply holding only the type and id is 9 bytes
  // long and gets the length 5.
  uint32_t n = uint32_t(b.size() - 4);
  b.set(0, uint8_t(n >> 24));
  b.set(1, uint8_t(n >> 16));
  b.set(2, uint8_t(n >> 8));
  b.set(3, uint8_t(n));
  return b;
}

}  // namespace

std::optional<Bytes> Framer::next() {
  // Both early returns leave start_ alone, so a later call with more input reads the same length
  // again. The limit is tested before the body is waited for, so an oversized packet is refused on
  // its first four bytes.
  if (buffered() < 4) return std::nullopt;
  uint32_t n = load_u32(buffer_.udata() + start_);
  if (n > kMaxPacketLength)
    throw PacketTooLong("SFTP packet of " + std::to_string(n) + " bytes is over the limit of " +
                        std::to_string(kMaxPacketLength));
  if (buffered() - 4 < n) return std::nullopt;
  Bytes packet(buffer_.data() + start_ + 4, n);
  start_ += 4 + size_t(n);
  // Drop consumed bytes once they dominate the buffer, so it stays within
  // about two packets.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    // Fewer bytes are kept than have been consumed, which keeps the total copying in proportion to
    // the input. With 100 bytes in the buffer and start_ at 60, the last 40 move to the front; at
    // 50 nothing moves yet.
    buffer_ = buffer_.substr(start_);
    start_ = 0;
  }
  return packet;
}

ParseResult parse_request(BytesView packet, Request& out) {
  // Fields that the packet's type does not carry keep their defaults. After bad_message the rest
  // of `out` may be partly filled.
  out = Request();
  Reader r(packet);
  if (!r.u8(out.type)) return ParseResult::bad_message;
  if (out.type == FXP_INIT) {
    // Extension pairs a client may send after its version are ignored.
    return r.u32(out.version) ? ParseResult::ok : ParseResult::bad_message;
  }
  // The id is read before the type is judged, so an unsupported request still has the id needed to
  // answer it.
  if (!r.u32(out.id)) return ParseResult::bad_message;
  bool ok = false;
  switch (out.type) {
    case FXP_OPEN:
      ok = r.string(out.path) && r.u32(out.pflags) && r.attrs(out.attrs);
      break;
    case FXP_CLOSE:
    case FXP_READDIR:
    case FXP_FSTAT:
      ok = r.string(out.handle);
      break;
    case FXP_READ:
      ok = r.string(out.handle) && r.u64(out.offset) && r.u32(out.length);
      break;
    case FXP_WRITE:
      ok = r.string(out.handle) && r.u64(out.offset) && r.string(out.data);
      break;
    case FXP_LSTAT:
    case FXP_STAT:
    case FXP_OPENDIR:
    case FXP_REMOVE:
    case FXP_RMDIR:
    case FXP_REALPATH:
    case FXP_READLINK:
      ok = r.string(out.path);
      break;
    case FXP_SETSTAT:
    case FXP_MKDIR:
      ok = r.string(out.path) && r.attrs(out.attrs);
      break;
    case FXP_FSETSTAT:
      ok = r.string(out.handle) && r.attrs(out.attrs);
      break;
    case FXP_RENAME:
    // The two strings are kept in the order they arrive.
    case FXP_SYMLINK:
      ok = r.string(out.path) && r.string(out.path2);
      break;
    case FXP_EXTENDED:
      ok = r.string(out.name);
      // The payload has no overall length of its own, so it runs to the end of the packet, and the
      // done() check below then holds.
      if (ok) out.data = r.rest();
      break;
    default:
      return ParseResult::unsupported;
  }
  return ok && r.done() ? ParseResult::ok : ParseResult::bad_message;
}

// Expects the payload that parse_request() left in `data`. A name not listed here gives true, as
// its layout is unknown at this point; true therefore does not mean the extension is supported.
bool extension_data_valid(BytesView name, BytesView data) {
  Reader r(data);
  Bytes a, b;
  if (name.as_chars() == EXT_POSIX_RENAME) return r.string(a) && r.string(b) && r.done();
  if (name.as_chars() == EXT_STATVFS || name.as_chars() == EXT_FSTATVFS)
    return r.string(a) && r.done();
  return true;
}

std::optional<std::pair<Bytes, Bytes>> parse_posix_rename(BytesView data) {
  Reader r(data);
  Bytes from, to;
  if (!r.string(from) || !r.string(to) || !r.done()) return std::nullopt;
  return std::make_pair(std::move(from), std::move(to));
}

Bytes encode_version(uint32_t version) {
  Bytes b;
  // A version packet has no request id, so start() cannot be used; the version number stands where
  // the id would be.
  append_u32(b, 0);
  b.push_back(FXP_VERSION);
  append_u32(b, version);
  for (auto [name, v] : {std::pair{EXT_POSIX_RENAME, "1"}, std::pair{EXT_STATVFS, "2"},
                         std::pair{EXT_FSTATVFS, "2"}}) {
    append_string(b, BytesView(name));
    append_string(b, BytesView(std::string_view(v)));
  }
  return finish(std::move(b));
}

Bytes encode_status(uint32_t id, uint32_t code, std::string_view message) {
  Bytes b = start(FXP_STATUS, id);
  append_u32(b, code);
  append_string(b, BytesView(message));
  append_string(b, BytesView());  // language tag
  return finish(std::move(b));
}

Bytes encode_handle(uint32_t id, BytesView handle) {
  Bytes b = start(FXP_HANDLE, id);
  append_string(b, handle);
  return finish(std::move(b));
}

Bytes encode_data(uint32_t id, BytesView data) {
  // The header's length already counts the data, so finish() is not called.
  Bytes b = encode_data_header(id, data.size());
  b.reserve(b.size() + data.size());
  b.append(data);
  return b;
}

// Lets the data be sent separately after the header. The length covers type, id, data length and
// data: 100 data bytes give 109, in a header of 13 bytes. Exactly data_size bytes must follow, or
// the peer takes the next packet's start from the wrong place.
Bytes encode_data_header(uint32_t id, size_t data_size) {
  Bytes b;
  append_u32(b, uint32_t(1 + 4 + 4 + data_size));
  b.push_back(FXP_DATA);
  append_u32(b, id);
  append_u32(b, uint32_t(data_size));
  return b;
}

Bytes encode_name(uint32_t id, const std::vector<NameEntry>& entries) {
  Bytes b = start(FXP_NAME, id);
  append_u32(b, uint32_t(entries.size()));
  for (const NameEntry& e : entries) {
    append_string(b, e.name);
    append_string(b, e.longname);
    append_attrs(b, e.attrs);
  }
  return finish(std::move(b));
}

Bytes encode_attrs_reply(uint32_t id, const Attrs& attrs) {
  Bytes b = start(FXP_ATTRS, id);
  append_attrs(b, attrs);
  return finish(std::move(b));
}

Bytes encode_extended_reply(uint32_t id, BytesView data) {
  Bytes b = start(FXP_EXTENDED_REPLY, id);
  // Appended without a length prefix, unlike a handle or a status message; the caller lays out the
  // payload.
  b.append(data);
  return finish(std::move(b));
}

void append_attrs(Bytes& out, const Attrs& a) {
  // One flag covers both times, so a missing one borrows the other: with only an mtime of 500,
  // both go out as 500. Either both are set afterwards or neither is, which is why testing atime
  // alone is enough below.
  std::optional<uint32_t> atime = a.atime ? a.atime : a.mtime;
  std::optional<uint32_t> mtime = a.mtime ? a.mtime : a.atime;
  uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  // The owner and group also share a flag, but neither can stand in for the other, so one without
  // the other is left out.
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (atime) flags |= ATTR_ACMODTIME;
  if (!a.extended.empty()) flags |= ATTR_EXTENDED;
  append_u32(out, flags);
  if (a.size) append_u64(out, *a.size);
  if (flags & ATTR_UIDGID) {
    append_u32(out, *a.uid);
    append_u32(out, *a.gid);
  }
  if (a.permissions) append_u32(out, *a.permissions);
  if (atime) {
    append_u32(out, *atime);
    append_u32(out, *mtime);
  }
  if (!a.extended.empty()) {
    append_u32(out, uint32_t(a.extended.size()));
    for (const auto& [type, data] : a.extended) {
      append_string(out, type);
      append_string(out, data);
    }
  }
}

void append_u32(Bytes& out, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.append(reinterpret_cast<const char*>(b), 4);
}

void append_u64(Bytes& out, uint64_t v) {
  append_u32(out, uint32_t(v >> 32));
  append_u32(out, uint32_t(v));
}

// An empty string still takes four bytes, its zero length.
void append_string(Bytes& out, BytesView s) {
  append_u32(out, uint32_t(s.size()));
  out.append(s);
}

// For a body that is already complete, type byte included; the prefix is the one Framer::next()
// reads.
Bytes frame(BytesView body) {
  Bytes b;
  b.reserve(4 + body.size());
  append_u32(b, uint32_t(body.size()));
  b.append(body);
  return b;
}

}  // namespace platform::ssh::sftp
