// Log file commands: the listing of this and earlier runs' log files.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "logging/logging.hpp"

namespace commands {

namespace {

app::OrderedJson log_file_item_json(const logging::LogFileItem& item) {
    app::OrderedJson j = app::OrderedJson::object();
    j["kind"] = item.kind;
    j["modified_at"] = item.modified_at ? app::OrderedJson(*item.modified_at) : app::OrderedJson(nullptr);
    j["name"] = item.name;
    j["path"] = item.path;
    j["size_bytes"] = item.size_bytes;
    return j;
}

app::ApiResponse list_log_files_cmd(const app::Args&) {
    app::OrderedJson items = app::OrderedJson::array();
    for (const logging::LogFileItem& item : logging::list_log_files())
        items.push_back(log_file_item_json(item));
    return app::ApiResponse::success(std::move(items));
}

}  // namespace

void register_log_commands(app::CommandTable& table) {
    table.add_sync("list_log_files_cmd", {}, list_log_files_cmd);
}

}  // namespace commands
