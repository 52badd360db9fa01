/*
 * Turns the argument text of a to-do tool call into records, counts their statuses for a one-line
 * Chinese summary, and wraps a list with its request id as event JSON. The outcome call chains the
 * reader and the summary and keeps no list, so the event is built by a separate call that gets the
 * list from its caller.
 */
#include "plan_mode/plan_mode.hpp"

#include "app/json_fields.hpp"

namespace plan_mode {

util::Result<WriteTodosParams> read_write_todos_params(std::string_view arguments) {
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (doc.is_discarded()) return util::err("expected value: the arguments are not JSON");
    app::JsonFields f(doc, "WriteTodosParams");
    const app::Json* list = f.value("todos");
    // The reading error is held in `f`, so it is checked before `list` is dereferenced.
    if (!f.ok()) return f.error();
    if (!list->is_array()) return util::err("`todos`: invalid type: expected a sequence");
    WriteTodosParams out;
    out.todos.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        app::JsonFields item(list->at(i), "TodoItem");
        TodoItem todo;
        todo.id = item.text("id");
        todo.content = item.text("content");
        todo.status = item.text("status");
        if (!item.ok()) return util::err("`todos[" + std::to_string(i) + "]`: " + item.error().message);
        out.todos.push_back(std::move(todo));
    }
    return out;
}

std::string todos_summary(const std::vector<TodoItem>& todos) {
    std::size_t in_progress = 0, completed = 0;
    for (const TodoItem& t : todos) {
        // Other statuses count only towards the total: one in progress, one completed and one
        // "pending" give 3, 1 and 1.
        if (t.status == "in_progress") ++in_progress;
        if (t.status == "completed") ++completed;
    }
    return "任务列表已更新：共 " + std::to_string(todos.size()) + " 项，进行中 " +
           std::to_string(in_progress) + " 项，已完成 " + std::to_string(completed) + " 项";
}

util::Result<std::string> write_todos_outcome(std::string_view arguments) {
    auto params = VX_TRY_PREFIXED("解析 todos 参数失败: ", read_write_todos_params(arguments));
    return todos_summary(params.todos);
}

app::OrderedJson todos_update_event_json(std::string_view request_id, const std::vector<TodoItem>& todos) {
    return app::to_answer_json(TodosUpdateEvent{std::string(request_id), todos});
}

}  // namespace plan_mode
