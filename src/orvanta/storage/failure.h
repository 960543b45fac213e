// What a failed call to a storage server means to its caller, whichever
// protocol carried it:
//
//   switch (storage::classify(failure)) {
//     case storage::Failure::lost_connection: ...  // the server is gone for now
//     case storage::Failure::remote_failure: ...   // it answered, with an error
//     case storage::Failure::local_fault: ...      // our own fault: never the server's
//   }
//
// A lost connection is a connection that broke or could not be made, a call
// that timed out, or a server whose certificate was refused. A remote
// failure is an error raised by the remote object, an unexpected HTTP answer
// (a status such as 500, a body that is not what the request asks for) or
// an answer outside its schema. Anything else is a local fault.
#pragma once

#include <exception>

namespace orvanta::storage {

enum class Failure { lost_connection, remote_failure, local_fault };

Failure classify(std::exception_ptr failure);

inline bool is_lost_connection(std::exception_ptr failure) {
  return classify(std::move(failure)) == Failure::lost_connection;
}
inline bool is_remote_failure(std::exception_ptr failure) {
  return classify(std::move(failure)) == Failure::remote_failure;
}

inline bool is_local_fault(std::exception_ptr failure) {
  return classify(std::move(failure)) == Failure::local_fault;
}

}  // namespace orvanta::storage
