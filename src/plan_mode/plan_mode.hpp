#pragma once
// The plan-mode to-do list that the model keeps through the agent tool `write_todos`: its records,
// the one-line summary the model gets back, and the payload of "chat-stream-todos-update".
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace plan_mode {

struct TodoItem {
    std::string id;
    std::string content;
    std::string status;  // any text; only "in_progress" and "completed" are counted
};

// The payload of "chat-stream-todos-update": the turn's whole list as it stands.
struct TodosUpdateEvent {
    std::string request_id;
    std::vector<TodoItem> todos;
};

constexpr auto record_fields(app::RecordTag<TodoItem>) {
    using R = TodoItem;
    return app::table<R>("TodoItem", app::field<&R::id>("id"), app::field<&R::content>("content"),
                         app::field<&R::status>("status"));
}
constexpr auto record_fields(app::RecordTag<TodosUpdateEvent>) {
    using R = TodosUpdateEvent;
    return app::table<R>("TodosUpdateEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::todos>("todos"));
}

struct WriteTodosParams {
    std::vector<TodoItem> todos;
};

// Reads the tool call's argument text; the error is the reader's text (missing field, wrong type).
util::Result<WriteTodosParams> read_write_todos_params(std::string_view arguments);

// "任务列表已更新：共 N 项，进行中 I 项，已完成 C 项", statuses compared exactly.
std::string todos_summary(const std::vector<TodoItem>& todos);

// The tool's outcome without keeping the list: the summary, or "解析 todos 参数失败: " and the
// reader's text.
util::Result<std::string> write_todos_outcome(std::string_view arguments);

// {"request_id", "todos": [{"id","content","status"}…]}, written from the records' tables.
app::OrderedJson todos_update_event_json(std::string_view request_id, const std::vector<TodoItem>& todos);

}  // namespace plan_mode
