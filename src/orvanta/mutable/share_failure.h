// How the mutable-file readers judge a failed share read, and the courtesy
// report of a corrupt share to its server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>

#include "orvanta/interfaces.h"
#include "orvanta/mutable/common.h"
#include "orvanta/storage/failure.h"

namespace orvanta::mutable_ {

template <class E>
bool is_a(const std::exception_ptr& f) {
  try {
    std::rethrow_exception(f);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A share read that failed for a reason of the share or its server (a lost
// connection, an error answer, a BadShareError), rather than a fault of
// this program.
inline bool is_share_or_server_failure(const std::exception_ptr& f) {
  return !storage::is_local_fault(f) || is_a<BadShareError>(f);
}

// Tells a server of a corrupt share. Advice is a courtesy: a server that
// cannot take it loses nothing.
inline boost::asio::awaitable<void> advise(StorageServerPtr ss, StorageIndex si, int shnum,
                                           Bytes reason) {
  try {
    co_await ss->advise_corrupt_share(Bytes("mutable"), si, ShareNum(shnum), reason);
  } catch (...) {
  }
}

}  // namespace orvanta::mutable_
