/*
 * Checks the packet codec against byte layouts built by hand, so a mistake shared by an encoder
 * and its parser still shows. The small helpers assemble a packet without its length field, the
 * form parse_request takes and the framer returns; frame() adds the length where a whole reply or
 * a stream is compared. Requests go through parse_request, replies are compared byte for byte, and
 * the framer is fed one byte at a time and at its size limit.
 */
#include "platform/ssh/sftp_codec.h"

#include <gtest/gtest.h>

namespace platform::ssh::sftp {
namespace {

using namespace platform::literals;

Bytes body(uint8_t type, uint32_t id, BytesView rest) {
  Bytes b;
  b.push_back(type);
  append_u32(b, id);
  b.append(rest);
  return b;
}

Bytes str(std::string_view s) {
  Bytes b;
  append_string(b, BytesView(s));
  return b;
}

Bytes u32(uint32_t v) {
  Bytes b;
  append_u32(b, v);
  return b;
}

// VERSION carries no request id, so the packet is built without body(), which would insert one.
// The byte comparison also pins the order of the extensions and their version strings.
TEST(SftpCodec, VersionAnnouncesExactlyTheThreeExtensions) {
  Bytes expected;
  expected.push_back(FXP_VERSION);
  expected.append(u32(3));
  expected.append(str("posix-rename@openssh.com") + str("1"));
  expected.append(str("statvfs@openssh.com") + str("2"));
  expected.append(str("fstatvfs@openssh.com") + str("2"));
  EXPECT_EQ(encode_version(3), frame(expected));
}

TEST(SftpCodec, RequestsOfEveryShapeParse) {
  Attrs attrs;
  attrs.size = 5;
  attrs.permissions = 0100644;
  Bytes attr_block;
  append_attrs(attr_block, attrs);

  // One Request serves all the parses below, so after each parse the test reads just the fields
  // that belong to that type.
  Request r;
  ASSERT_EQ(
      parse_request(body(FXP_OPEN, 7, str("/a") + u32(FXF_WRITE | FXF_CREAT) + attr_block), r),
      ParseResult::ok);
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.path, "/a"_b);
  EXPECT_EQ(r.pflags, FXF_WRITE | FXF_CREAT);
  EXPECT_EQ(r.attrs, attrs);

  Bytes read_body = str("h1");
  // The two 32-bit halves differ and neither is zero (high 1, low 2), so swapped halves or an
  // offset cut to 32 bits would fail.
  append_u64(read_body, 0x100000002ULL);
  read_body.append(u32(32768));
  ASSERT_EQ(parse_request(body(FXP_READ, 8, read_body), r), ParseResult::ok);
  EXPECT_EQ(r.handle, "h1"_b);
  EXPECT_EQ(r.offset, 0x100000002ULL);
  EXPECT_EQ(r.length, 32768u);

  Bytes write_body = str("h1");
  append_u64(write_body, 9);
  write_body.append(str("data"));
  ASSERT_EQ(parse_request(body(FXP_WRITE, 9, write_body), r), ParseResult::ok);
  EXPECT_EQ(r.offset, 9u);
  EXPECT_EQ(r.data, "data"_b);

  ASSERT_EQ(parse_request(body(FXP_RENAME, 10, str("/x") + str("/y")), r), ParseResult::ok);
  EXPECT_EQ(r.path, "/x"_b);
  EXPECT_EQ(r.path2, "/y"_b);

  ASSERT_EQ(parse_request(body(FXP_EXTENDED, 11, str("statvfs@openssh.com") + str("/")), r),
            ParseResult::ok);
  EXPECT_EQ(r.name, "statvfs@openssh.com"_b);
  // The data is the raw remainder after the name: it still has the length prefix of "/", which is
  // left for the extension's own parser.
  EXPECT_EQ(r.data, str("/"));

  // In INIT the four bytes after the type are the version, not an id, so body() does not fit here
  // either.
  Bytes init;
  init.push_back(FXP_INIT);
  init.append(u32(3));
  ASSERT_EQ(parse_request(init, r), ParseResult::ok);
  EXPECT_EQ(r.version, 3u);
}

TEST(SftpCodec, AttributesRoundTripWithExtendedPairs) {
  Attrs a;
  // Needs more than 32 bits, so a truncated size would come back as 0.
  a.size = 1ULL << 40;
  a.uid = 1;
  a.gid = 2;
  a.permissions = 040755;
  // Both times are set and differ: a lone one would be sent as both, and the equality below would
  // then fail.
  a.atime = 100;
  a.mtime = 200;
  a.extended = {{"ext-a"_b, "1"_b}, {"ext-b"_b, ""_b}};
  Bytes block;
  append_attrs(block, a);
  Request r;
  ASSERT_EQ(parse_request(body(FXP_SETSTAT, 1, str("/p") + block), r), ParseResult::ok);
  EXPECT_EQ(r.attrs, a);
}

TEST(SftpCodec, OneTimeIsSentAsBoth) {
  Attrs a;
  a.mtime = 77;
  a.ctime = 5;  // not carried by version 3
  Bytes block;
  append_attrs(block, a);
  // Flags, atime, mtime: 12 bytes in all. The exact match also shows that ctime adds neither a
  // flag nor a field.
  EXPECT_EQ(block, u32(ATTR_ACMODTIME) + u32(77) + u32(77));
}

TEST(SftpCodec, MalformedAndUnknownRequests) {
  // Claims 4294967295 pairs and supplies none; the parser must answer bad_message, not trust the
  // count.
  Bytes extended_huge_count = str("/p") + u32(ATTR_EXTENDED) + u32(0xffffffff);
  Bytes string_past_end = u32(1000) + "ab"_b;
  struct Case {
    const char* what;
    Bytes packet;
    ParseResult result;
    // The id the parser must report even on failure; 0 where the packet ends before a whole id, as
    // with the two id bytes of the second case.
    uint32_t id;
  };
  std::vector<Case> cases = {
      {"empty", Bytes(), ParseResult::bad_message, 0},
      {"id cut short", "\x03\x00\x00"_b, ParseResult::bad_message, 0},
      {"string longer than packet", body(FXP_STAT, 4, string_past_end), ParseResult::bad_message,
       4},
      {"trailing bytes", body(FXP_STAT, 5, str("/a") + "x"_b), ParseResult::bad_message, 5},
      {"attrs cut short", body(FXP_MKDIR, 6, str("/a") + u32(ATTR_SIZE) + u32(1)),
       ParseResult::bad_message, 6},
      {"extended count beyond packet", body(FXP_SETSTAT, 7, extended_huge_count),
       ParseResult::bad_message, 7},
      {"write without data", body(FXP_WRITE, 8, str("h")), ParseResult::bad_message, 8},
      {"unknown type", body(99, 9, Bytes()), ParseResult::unsupported, 9},
      {"reply type sent as request", body(FXP_STATUS, 10, u32(0)), ParseResult::unsupported, 10},
  };
  for (const Case& c : cases) {
    // A fresh Request for each case, so an expected id of 0 cannot be confused with one left by
    // the case before.
    Request r;
    EXPECT_EQ(parse_request(c.packet, r), c.result) << c.what;
    EXPECT_EQ(r.id, c.id) << c.what;
  }
}

TEST(SftpCodec, AnnouncedExtensionsMustHaveExactLayout) {
  struct Case {
    std::string_view name;
    Bytes data;
    bool valid;
  };
  // The failing rows cover a missing string, a byte after the last string, a length of 5 with two
  // bytes behind it, and one string too many. The last row shows that an unannounced name passes
  // whatever its data.
  std::vector<Case> cases = {
      {EXT_POSIX_RENAME, str("/a") + str("/b"), true},
      {EXT_POSIX_RENAME, str("/a"), false},
      {EXT_POSIX_RENAME, str("/a") + str("/b") + "\0"_b, false},
      {EXT_POSIX_RENAME, u32(5) + "/a"_b, false},
      {EXT_STATVFS, str("/"), true},
      {EXT_STATVFS, Bytes(), false},
      {EXT_FSTATVFS, str("h") + str("h"), false},
      {"other@example.com", "anything"_b, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extension_data_valid(BytesView(c.name), c.data), c.valid)
        << c.name << " " << c.data.size();
  auto names = parse_posix_rename(str("/a") + str("/b"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, "/a"_b);
  EXPECT_EQ(names->second, "/b"_b);
}

TEST(SftpCodec, FramerSplitsAStreamFedInPieces) {
  // The packets take 15 and 16 bytes with their length fields, so byte-wise feeding splits both
  // the lengths and the bodies. Draining after each byte also tests next() on every incomplete
  // prefix.
  Bytes stream = frame(body(FXP_STAT, 1, str("/a"))) + frame(body(FXP_STAT, 2, str("/bb")));
  Framer f;
  std::vector<Bytes> got;
  for (size_t i = 0; i < stream.size(); ++i) {
    f.feed(stream.view().substr(i, 1));
    while (auto p = f.next()) got.push_back(*p);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], body(FXP_STAT, 2, str("/bb")));
  EXPECT_EQ(f.buffered(), 0u);
}

// Both sides of the limit, with just the four length bytes fed: 263168 is accepted and waits for
// its body, while 263169 throws although no body byte has arrived.
TEST(SftpCodec, FramerRefusesAnOversizedLengthBeforeBuffering) {
  Framer f;
  f.feed(u32(kMaxPacketLength));
  EXPECT_FALSE(f.next());
  Framer g;
  g.feed(u32(kMaxPacketLength + 1));
  EXPECT_THROW(g.next(), PacketTooLong);
}

TEST(SftpCodec, RepliesHaveTheirLayout) {
  // The empty string at the end is the language tag, which follows the message in a STATUS reply.
  EXPECT_EQ(encode_status(3, FX_EOF, "eof"),
            frame(body(FXP_STATUS, 3, u32(FX_EOF) + str("eof") + str(""))));
  EXPECT_EQ(encode_data(4, "xyz"_b), frame(body(FXP_DATA, 4, str("xyz"))));
  EXPECT_EQ(encode_data_header(4, 3) + "xyz"_b, encode_data(4, "xyz"_b));
  NameEntry e{"a"_b, "-rw a"_b, Attrs()};
  // The final u32(0) is the attribute block of an entry with no attributes: a flags word and
  // nothing after it.
  EXPECT_EQ(encode_name(5, {e}),
            frame(body(FXP_NAME, 5, u32(1) + str("a") + str("-rw a") + u32(0))));
  EXPECT_EQ(encode_extended_reply(6, "raw"_b), frame(body(FXP_EXTENDED_REPLY, 6, "raw"_b)));
}

}  // namespace
}  // namespace platform::ssh::sftp
