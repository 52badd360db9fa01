#pragma once
// Forms shared by the statistics and data-management commands.
#include "app/json.hpp"
#include "app/record.hpp"
#include "stats/stat.hpp"

namespace stats {

// The database figures as the page reads them, keys in name order (the form was once written
// through a sorted object and keeps that order).
constexpr auto record_fields(app::RecordTag<DatabaseStats>) {
    using R = DatabaseStats;
    return app::table<R>("DatabaseStats", app::field<&R::app_events>("app_events"),
                         app::field<&R::db_size_bytes>("db_size_bytes"),
                         app::field<&R::memory_entries>("memory_entries"),
                         app::field<&R::pricing_rules>("pricing_rules"),
                         app::field<&R::remote_chat_logs>("remote_chat_logs"),
                         app::field<&R::schema_version>("schema_version"),
                         app::field<&R::usage_events>("usage_events"));
}

}  // namespace stats
