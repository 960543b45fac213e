/*
 * Sorts a failed storage call into one of three kinds by rethrowing the stored exception and
 * letting the first matching handler name the kind. Broken transport is matched first, then
 * answers that arrived but were errors or malformed, and whatever is left counts as local.
 */
#include "orvanta/storage/failure.h"

#include <boost/system/system_error.hpp>

#include "orvanta/storage/http_client.h"
#include "orvanta/util/deferredutil.h"
#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"
#include "platform/rpc/errors.h"
#include "platform/web/client.h"
#include "platform/web/http.h"

namespace orvanta::storage {

Failure classify(std::exception_ptr failure) {
  // std::rethrow_exception requires a non-null pointer, so an empty one is settled before the try
  // block.
  if (!failure) return Failure::local_fault;
  try {
    std::rethrow_exception(failure);
  } catch (const platform::rpc::DeadReferenceError&) {
    return Failure::lost_connection;
  } catch (const platform::rpc::ConnectionError&) {
    return Failure::lost_connection;
  } catch (const platform::web::ConnectionLost&) {
    return Failure::lost_connection;
  } catch (const platform::web::CancelledError&) {
    return Failure::lost_connection;
  } catch (const platform::web::CertificateRefused&) {
    return Failure::lost_connection;
  } catch (const util::TimeoutError&) {
    return Failure::lost_connection;
  } catch (const boost::system::system_error&) {
    return Failure::lost_connection;
  } catch (const platform::rpc::RemoteException&) {
    return Failure::remote_failure;
  } catch (const ClientException&) {
    return Failure::remote_failure;
  } catch (const MalformedAnswer&) {
    return Failure::remote_failure;
  } catch (const platform::cddl::ValidationError&) {
    return Failure::remote_failure;
  } catch (const platform::cbor::CborError&) {
    return Failure::remote_failure;
  } catch (...) {
    // Also takes exceptions that do not derive from std::exception, so no failure escapes from
    // here.
    return Failure::local_fault;
  }
}

}  // namespace orvanta::storage
