// The operation status pages (/status and one page per operation), the
// upload helper's page (/helper_status) and the statistics (/statistics).
//
//   root->put_child("status", make_status(client->get_history()));
//   root->put_child("helper_status", make_helper_status(nullptr));
//   root->put_child("statistics", make_statistics(client->stats_provider()));
//
// All of them answer every method alike and ignore arguments other than
// `t`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/history.h"
#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"

namespace orvanta {
class StatsProvider;
}
namespace orvanta::immutable::downloader {
class DownloadStatus;
}

namespace orvanta::web {

// One item of the status JSON: storage index, size, status text, type and
// the type's progress figures.
JsonValue marshal_json(const IOperationStatus& status);

// {"active": [...], "recent": [...]}, each newest first.
JsonValue status_json(const History& history);
// The text of status_json(history) as /status?t=json answers it, written
// without building the value.
std::string status_json_text(const History& history);

// The list of operations (HTML and JSON) and, below it, "<kind>-<n>" for
// the page of one operation.
std::shared_ptr<Resource> make_status(std::shared_ptr<History> history);

// The helper's statistics; none when the node runs no helper.
using HelperStats = std::function<std::optional<JsonValue>()>;
std::shared_ptr<Resource> make_helper_status(HelperStats helper_stats);

// The provider's counters and statistics as HTML, JSON and OpenMetrics.
std::shared_ptr<Resource> make_statistics(std::shared_ptr<StatsProvider> provider);

// The OpenMetrics text of {"counters": {...}, "stats": {...}}.
std::string openmetrics_text(const JsonValue& stats);
// A statistic's name as an OpenMetrics metric name (percentiles as a
// quantile label).
std::string mangle_metric_name(std::string_view name);

// The timeline data of a download page: its events packed into rows,
// the servers with their colours, and the time bounds.
JsonValue download_event_json(const immutable::downloader::DownloadStatus& ds);

// "#rrggbb" for a server id: light colours, so that text stays readable.
std::string server_color(BytesView serverid);

}  // namespace orvanta::web
