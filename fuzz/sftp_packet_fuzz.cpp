// SFTP packets from a peer: the framer fails only with PacketTooLong, the
// parser never reads past a packet, and what parses re-encodes to the same
// attribute block.
#include <cstdint>
#include <cstdlib>

#include "platform/ssh/sftp_codec.h"

using namespace platform::ssh::sftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::BytesView input(data, size);
  // Split the input into packets, as a channel's stream would.
  Framer framer;
  framer.feed(input);
  try {
    while (auto packet = framer.next()) {
      Request r;
      ParseResult result = parse_request(*packet, r);
      if (result != ParseResult::ok) continue;
      if (r.type == FXP_EXTENDED) {
        bool valid = extension_data_valid(r.name, r.data);
        if (r.name.as_chars() == EXT_POSIX_RENAME &&
            valid != parse_posix_rename(r.data).has_value())
          std::abort();
      }
      // Attributes written back and read again are the same.
      platform::Bytes again;
      again.push_back(FXP_SETSTAT);
      append_u32(again, r.id);
      append_string(again, r.path);
      append_attrs(again, r.attrs);
      Request r2;
      if (parse_request(again, r2) != ParseResult::ok || !(r2.attrs == r.attrs)) std::abort();
    }
  } catch (const PacketTooLong&) {
  }
  // The same bytes read as one packet body.
  Request r;
  parse_request(input, r);
  return 0;
}
