// The scheduled-task commands of the settings view and the chat line "/cron …": read the
// arguments, call the scheduler module or the runs, answer. Run-now runs on the pool for blocking
// work; the others run on the dispatch worker that delivers them.
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "engine/scheduled_runs.hpp"
#include "scheduler/scheduler.hpp"

namespace commands {

namespace {

struct CreateScheduledTaskRequest {
    std::optional<std::string> title;
    std::string cron;
    std::string prompt;
    std::optional<std::string> mode;
    std::optional<bool> enabled;
};

struct UpdateScheduledTaskRequest {
    std::string id;
    scheduler::ScheduledTaskChanges changes;
};

util::Result<CreateScheduledTaskRequest> read_create_request(const app::Json& value) {
    app::JsonFields f(value, "CreateScheduledTaskRequest");
    CreateScheduledTaskRequest r;
    r.title = f.opt_text("title");
    r.cron = f.text("cron");
    r.prompt = f.text("prompt");
    r.mode = f.opt_text("mode");
    r.enabled = f.opt_boolean("enabled");
    if (!f.ok()) return f.error();
    return r;
}

util::Result<UpdateScheduledTaskRequest> read_update_request(const app::Json& value) {
    app::JsonFields f(value, "UpdateScheduledTaskRequest");
    UpdateScheduledTaskRequest r;
    r.id = f.text("id");
    r.changes.title = f.opt_text("title");
    r.changes.cron = f.opt_text("cron");
    r.changes.prompt = f.opt_text("prompt");
    r.changes.mode = f.opt_text("mode");
    r.changes.enabled = f.opt_boolean("enabled");
    if (!f.ok()) return f.error();
    return r;
}

app::ApiResponse task_answer(const util::Result<scheduler::ScheduledTask>& r) {
    if (!r) return app::ApiResponse::error_text(r.error());
    return app::ApiResponse::success(scheduler::to_json(*r));
}

app::ApiResponse list_scheduled_tasks_cmd(const app::Args&) {
    auto tasks = scheduler::list_scheduled_tasks();
    if (!tasks) return app::ApiResponse::error_text(tasks.error());
    app::OrderedJson items = app::OrderedJson::array();
    for (const scheduler::ScheduledTask& t : *tasks) items.push_back(scheduler::to_json(t));
    return app::ApiResponse::success(std::move(items));
}

app::ApiResponse create_scheduled_task_cmd(const app::Args& args) {
    const auto& req = args.record<CreateScheduledTaskRequest>(0);
    scheduler::CreateScheduledTaskInput input;
    input.cron = req.cron;
    input.prompt = req.prompt;
    input.mode = req.mode.value_or("chat");
    input.title = req.title;
    input.enabled = req.enabled.value_or(true);
    return task_answer(scheduler::create_scheduled_task(input));
}

app::ApiResponse create_scheduled_task_from_text_cmd(const app::Args& args) {
    return task_answer(scheduler::create_scheduled_task_from_text(args.text(0)));
}

app::ApiResponse update_scheduled_task_cmd(const app::Args& args) {
    const auto& req = args.record<UpdateScheduledTaskRequest>(0);
    return task_answer(scheduler::update_scheduled_task(req.id, req.changes));
}

app::ApiResponse delete_scheduled_task_cmd(const app::Args& args) {
    return app::ApiResponse::from(scheduler::delete_scheduled_task(args.text(0)));
}

app::ApiResponse run_scheduled_task_now_cmd(const app::Args& args) {
    auto run = engine::scheduled::run_scheduled_task_now(args.text(0));
    if (!run) return app::ApiResponse::error_text(run.error());
    const engine::scheduled::ScheduledTaskRunOutcome& outcome = run->outcome;
    app::OrderedJson data = app::OrderedJson::object();
    data["task_id"] = run->task_id;
    data["success"] = outcome.success;
    data["session_id"] = outcome.session_id ? app::OrderedJson(*outcome.session_id) : app::OrderedJson();
    data["error"] = outcome.error ? app::OrderedJson(*outcome.error) : app::OrderedJson();
    return app::ApiResponse::success(std::move(data));
}

app::ApiResponse trigger_heartbeat_cmd(const app::Args& args) {
    return app::ApiResponse::from(engine::scheduled::trigger_heartbeat(args.text(0)));
}

}  // namespace

void register_scheduled_task_commands(app::CommandTable& table) {
    table.add_sync("list_scheduled_tasks_cmd", {}, list_scheduled_tasks_cmd);
    table.add_sync("create_scheduled_task_cmd",
                   {app::arg::record<CreateScheduledTaskRequest>("req", read_create_request)},
                   create_scheduled_task_cmd);
    table.add_sync("create_scheduled_task_from_text_cmd", {app::arg::text("text")},
                   create_scheduled_task_from_text_cmd);
    table.add_sync("update_scheduled_task_cmd",
                   {app::arg::record<UpdateScheduledTaskRequest>("req", read_update_request)},
                   update_scheduled_task_cmd);
    table.add_sync("delete_scheduled_task_cmd", {app::arg::text("taskId")}, delete_scheduled_task_cmd);
    table.add_async("run_scheduled_task_now_cmd", {app::arg::text("taskId")}, run_scheduled_task_now_cmd);
    table.add_sync("trigger_heartbeat_cmd", {app::arg::text("characterId")}, trigger_heartbeat_cmd);
}

}  // namespace commands
