// Log file commands: the listing of this and earlier runs' log files.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "logging/logging.hpp"

namespace logging {

constexpr auto record_fields(app::RecordTag<LogFileItem>) {
    using R = LogFileItem;
    return app::table<R>("LogFileItem", app::field<&R::kind>("kind"), app::field<&R::modified_at>("modified_at"),
                         app::field<&R::name>("name"), app::field<&R::path>("path"),
                         app::field<&R::size_bytes>("size_bytes"));
}

}  // namespace logging

namespace commands {

namespace {

util::Result<std::vector<logging::LogFileItem>> list_log_files_cmd() {
    return logging::list_log_files();
}

}  // namespace

void register_log_commands(app::CommandTable& table) {
    table.add_sync("list_log_files_cmd", app::args(), list_log_files_cmd);
}

}  // namespace commands
