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
// By concept:
//   interfaces_storage.h  storage servers, the broker and its server records,
//                         statistics producers, storage plug-ins, address
//                         families, bucket and slot proxies
//   storage_schema.h      the storage protocols' keys, secrets, share numbers,
//                         vectors and size limits
//   interfaces_upload.h   the codec, upload sources, the encoder, upload
//                         results, the uploader, share placement
//   interfaces_check.h    the operation monitor; check, repair and deep-check
//                         results
//   interfaces_status.h   the status records of uploads, downloads, publishes,
//                         retrieves and server-map updates
//   interfaces_nodes.h    file and directory nodes, the node maker, streaming
//                         consumers and producers
// The shared errors are in errors.h, the capability values and their
// contract markers (IURI, IFileURI, IDirnodeURI, ...) in uri.h.
#pragma once

#include "orvanta/errors.h"
#include "orvanta/interfaces_check.h"
#include "orvanta/interfaces_nodes.h"
#include "orvanta/interfaces_status.h"
#include "orvanta/interfaces_storage.h"
#include "orvanta/interfaces_upload.h"
#include "orvanta/storage_schema.h"
#include "orvanta/uri.h"
