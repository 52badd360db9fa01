#pragma once
// JSON forms shared by the statistics and data-management commands.
#include "app/json.hpp"
#include "stats/stat.hpp"

namespace commands {

// The database figures as the page reads them (key order carries no meaning).
app::Json database_stats_json(const stats::DatabaseStats& s);

}  // namespace commands
