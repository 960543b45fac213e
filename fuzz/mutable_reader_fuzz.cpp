// Reads arbitrary bytes, given whole, as a mutable share of either format
// through the share reader: every getter and the first and last segments.
// Only bad-share refusals may escape; nothing may be sized from the bytes
// before they are checked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "orvanta/mutable/layout.h"

namespace {

using namespace orvanta;

boost::asio::awaitable<void> read_all(mutable_::MDMFSlotReadProxy& r) {
  auto guard = [](auto op) -> boost::asio::awaitable<void> {
    try {
      (void)co_await std::move(op);
    } catch (const mutable_::BadShareError&) {
    }
  };
  co_await guard(r.get_verinfo());
  co_await guard(r.get_blockhashes());
  co_await guard(r.get_sharehashes());
  co_await guard(r.get_encprivkey());
  co_await guard(r.get_signature());
  co_await guard(r.get_verification_key());
  co_await guard(r.get_block_and_salt(0));
  uint64_t segments = 0;
  try {
    segments = co_await r.get_num_segments();
  } catch (const mutable_::BadShareError&) {
  }
  if (segments > 1) co_await guard(r.get_block_and_salt(segments - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  mutable_::MDMFSlotReadProxy r(nullptr, StorageIndex(Bytes(16, 'i')), ShareNum(0),
                                Bytes(data, size), true);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, read_all(r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}
