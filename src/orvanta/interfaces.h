// The contracts through which subsystems meet: each an abstract class whose
// operations are declared once here, implemented by one subsystem and called
// by others. Callers test which contracts an object provides with
// std::dynamic_pointer_cast.
//
// Conventions:
// - An operation that waits returns boost::asio::awaitable<T>; a failure is
//   an exception thrown at co_await.
// - Arguments of such operations are taken by value: an awaitable starts
//   only when awaited, so it must not refer to the caller's temporaries.
// - "None" is std::optional or a null pointer.
//
// The shared errors are in errors.h, the capability values and their
// contract markers (IURI, IFileURI, IDirnodeURI, ...) in uri.h.
#pragma once

#include "orvanta/errors.h"
#include "orvanta/interfaces_nodes.h"
#include "orvanta/interfaces_results.h"
#include "orvanta/interfaces_storage.h"
#include "orvanta/uri.h"
