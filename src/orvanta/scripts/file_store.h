// The simple file-store commands of quarn: mkdir, the alias commands, ls,
// get, put, unlink, mv, ln, webopen and status. Each makes one to three
// requests to a running node's web API and prints the outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvanta/scripts/runner.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

// The text of one `ls` column cell per entry, before alignment: cells are
// right-aligned unless a cell of the column begins with "URI" or the row has
// one column; joined by one blank, trailing blanks removed.
std::vector<std::string> align_columns(const std::vector<std::vector<std::string>>& rows);

// The `ls` time text of a link creation time, given the present time.
std::string ls_time_text(std::optional<double> when, double now);

// A progress bar of `width` cells for the percentage `percent`.
std::string progress_bar(double percent, int width);

// The `status` report of a status answer and a statistics answer.
std::string format_status(const platform::structlog::Json& status,
                          const platform::structlog::Json& statistics, bool verbose);

CommandTable file_store_commands();

}  // namespace orvanta::scripts
