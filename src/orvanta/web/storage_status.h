// The storage page (/storage): the node's own storage server, its disk
// space, the bucket counter and the lease checker, as HTML and JSON.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvanta/web/common.h"

namespace orvanta::storage {
class StorageServer;
}

namespace orvanta::web {

// The storage page over `server` (null: the node runs none), read anew per
// request; `now` gives seconds since the epoch.
std::shared_ptr<Resource> make_storage_status(
    std::function<std::shared_ptr<storage::StorageServer>()> server, std::string nickname,
    std::function<double()> now);

// "Current crawl 12.5% complete (ETA 30s) ..." or "Next crawl in ..." for a
// crawler's progress.
std::string crawler_progress_text(const JsonValue& progress);
// "%s shares, %s buckets (%s mutable / %s immutable), %s (%s / %s)" for the
// space-recovered counts of one prefix ("actual", "configured", ...).
std::string recovered_text(const JsonValue& space_recovered, std::string_view prefix);
// The lease checker's mode sentence and the share types it expires.
std::string lease_expiration_mode_text(const JsonValue& configured_mode);

}  // namespace orvanta::web
