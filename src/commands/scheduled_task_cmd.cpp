// The scheduled-task commands of the settings view and the chat line "/cron …": read the
// arguments, call the scheduler module or the runs, answer. Run-now runs on the pool for blocking
// work; the others run on the dispatch worker that delivers them.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "engine/scheduled_runs.hpp"
#include "scheduler/scheduler.hpp"
#include "util/time_format.hpp"

namespace commands {

namespace {

// The optional fields may be left out; create_scheduled_task_cmd fills in mode and enabled and
// hands the title on as it came.
struct CreateScheduledTaskRequest {
    std::optional<std::string> title;
    std::string cron;
    std::string prompt;
    std::optional<std::string> mode;
    std::optional<bool> enabled;
};

// The registration gives no reader of its own for this record, unlike the onboarding and relay
// commands, so this table defines the keys the page has to send.
constexpr auto record_fields(app::RecordTag<CreateScheduledTaskRequest>) {
    using R = CreateScheduledTaskRequest;
    return app::table<R>("CreateScheduledTaskRequest", app::field<&R::title>("title"),
                         app::field<&R::cron>("cron"), app::field<&R::prompt>("prompt"),
                         app::field<&R::mode>("mode"), app::field<&R::enabled>("enabled"));
}

// The id says which task to change, and the changes are held in the scheduler's own type so that
// they can be handed over without copying field by field.
struct UpdateScheduledTaskRequest {
    std::string id;
    scheduler::ScheduledTaskChanges changes;
};

// The request is flat although the struct is nested: {"id": "a", "enabled": false} puts false into
// changes.enabled. A new field in ScheduledTaskChanges cannot be set by the page until it has a
// row here.
constexpr auto record_fields(app::RecordTag<UpdateScheduledTaskRequest>) {
    using R = UpdateScheduledTaskRequest;
    using C = scheduler::ScheduledTaskChanges;
    return app::table<R>("UpdateScheduledTaskRequest", app::field<&R::id>("id"),
                         app::field<&R::changes, &C::title>("title"), app::field<&R::changes, &C::cron>("cron"),
                         app::field<&R::changes, &C::prompt>("prompt"), app::field<&R::changes, &C::mode>("mode"),
                         app::field<&R::changes, &C::enabled>("enabled"));
}

// The outcome of one run started by hand.
struct ScheduledTaskRunAnswer {
    std::string task_id;
    bool success = false;
    std::optional<std::string> session_id;
    std::optional<std::string> error;
};

// The keys follow the struct one to one. A failed run is reported through success and error inside
// this record, not as an error of the command.
constexpr auto record_fields(app::RecordTag<ScheduledTaskRunAnswer>) {
    using R = ScheduledTaskRunAnswer;
    return app::table<R>("ScheduledTaskRunAnswer", app::field<&R::task_id>("task_id"),
                         app::field<&R::success>("success"), app::field<&R::session_id>("session_id"),
                         app::field<&R::error>("error"));
}

// A task as the list shows it: the stored record and when the scheduler fires it next (RFC 3339
// UTC; null when disabled or when its expression cannot fire).
struct ScheduledTaskListItem {
    scheduler::ScheduledTask task;
    std::optional<std::string> next_run_at;
};

// The stored task's fields are lifted to the top level, so the page sees one flat object with
// next_run_at as its last key. A new field of ScheduledTask needs a row here to show up in the
// list.
constexpr auto record_fields(app::RecordTag<ScheduledTaskListItem>) {
    using R = ScheduledTaskListItem;
    using T = scheduler::ScheduledTask;
    return app::table<R>(
        "ScheduledTaskListItem", app::field<&R::task, &T::id>("id"), app::field<&R::task, &T::title>("title"),
        app::field<&R::task, &T::cron>("cron"), app::field<&R::task, &T::prompt>("prompt"),
        app::field<&R::task, &T::mode>("mode"), app::field<&R::task, &T::enabled>("enabled"),
        app::field<&R::task, &T::created_at>("created_at"), app::field<&R::task, &T::updated_at>("updated_at"),
        app::field<&R::task, &T::last_triggered_at>("last_triggered_at"),
        app::field<&R::task, &T::last_run_status>("last_run_status"),
        app::field<&R::task, &T::last_error>("last_error"),
        app::field<&R::task, &T::last_session_id>("last_session_id"),
        app::field<&R::task, &T::running_since>("running_since"), app::field<&R::next_run_at>("next_run_at"));
}

// Builds the list in the order the scheduler returns it and works out each next run on the spot.
// If the tasks cannot be read, the command fails with the scheduler's error and not with an empty
// list.
util::Result<std::vector<ScheduledTaskListItem>> list_scheduled_tasks_cmd() {
    auto tasks = VX_TRY(scheduler::list_scheduled_tasks());
    // The time is taken once before the loop, so the next runs of all tasks are worked out from
    // the same moment.
    const auto at = scheduler::now();
    std::vector<ScheduledTaskListItem> items;
    items.reserve(tasks.size());
    for (scheduler::ScheduledTask& task : tasks) {
        std::optional<std::string> next;
        // This has to happen before the task is moved into the item below. An empty result leaves
        // next empty, which is how a task without a coming run is shown.
        if (auto seconds = scheduler::next_run_of(task, at))
            next = util::time_format::rfc3339_utc(std::chrono::system_clock::from_time_t(*seconds));
        // The task is moved, not copied, which is why the loop variable is a non-const reference.
        // The entries of tasks must not be read after this point.
        items.push_back({std::move(task), std::move(next)});
    }
    return items;
}

// Fills the gaps before calling the scheduler: a request with just cron "0 9 * * *" and a prompt
// becomes an enabled task in mode "chat" with no title. The defaults replace missing values and
// nothing else, so an empty mode string is passed on as it is. Whether the cron expression and
// prompt are acceptable is left to the scheduler.
util::Result<scheduler::ScheduledTask> create_scheduled_task_cmd(const CreateScheduledTaskRequest& req) {
    scheduler::CreateScheduledTaskInput input;
    input.cron = req.cron;
    input.prompt = req.prompt;
    input.mode = req.mode.value_or("chat");
    input.title = req.title;
    input.enabled = req.enabled.value_or(true);
    return scheduler::create_scheduled_task(input);
}

// The whole line is handed over unchanged; splitting it into schedule and prompt is the
// scheduler's work.
util::Result<scheduler::ScheduledTask> create_scheduled_task_from_text_cmd(const std::string& text) {
    return scheduler::create_scheduled_task_from_text(text);
}

// The changes go on exactly as they were read, with no defaults filled in, unlike on creation.
// Adding defaults here would overwrite stored values that the page did not mention.
util::Result<scheduler::ScheduledTask> update_scheduled_task_cmd(const UpdateScheduledTaskRequest& req) {
    return scheduler::update_scheduled_task(req.id, req.changes);
}

// Returns the scheduler's status unchanged, so its error text reaches the caller without a prefix.
util::Status delete_scheduled_task_cmd(const std::string& task_id) {
    return scheduler::delete_scheduled_task(task_id);
}

// There are two ways to fail. If no run result comes back, VX_TRY returns the error as the
// command's own; if the run took place but its outcome was not a success, the command still
// answers normally, with success false and the outcome's error.
util::Result<ScheduledTaskRunAnswer> run_scheduled_task_now_cmd(const std::string& task_id) {
    auto run = VX_TRY(engine::scheduled::run_scheduled_task_now(task_id));
    // The values are matched to the struct by position. Since session_id and error have the same
    // type there, swapping those two fields in the struct would still compile but mix up the
    // answer.
    return ScheduledTaskRunAnswer{run.task_id, run.outcome.success, run.outcome.session_id, run.outcome.error};
}

// Takes a character's id, not a task's, and returns the status of the trigger itself.
util::Status trigger_heartbeat_cmd(const std::string& character_id) {
    return engine::scheduled::trigger_heartbeat(character_id);
}

}  // namespace

// The names in args are the keys the page sends, in camel case, and they are matched to the
// function parameters by position.
void register_scheduled_task_commands(app::CommandTable& table) {
    using namespace app::arg;
    table.add_sync("list_scheduled_tasks_cmd", app::args(), list_scheduled_tasks_cmd);
    table.add_sync("create_scheduled_task_cmd", app::args(record<CreateScheduledTaskRequest>("req")),
                   create_scheduled_task_cmd);
    table.add_sync("create_scheduled_task_from_text_cmd", app::args(text("text")),
                   create_scheduled_task_from_text_cmd);
    table.add_sync("update_scheduled_task_cmd", app::args(record<UpdateScheduledTaskRequest>("req")),
                   update_scheduled_task_cmd);
    table.add_sync("delete_scheduled_task_cmd", app::args(text("taskId")), delete_scheduled_task_cmd);
    // The one add_async entry here: a run started by hand would otherwise hold up the dispatch
    // worker until it ended.
    table.add_async("run_scheduled_task_now_cmd", app::args(text("taskId")), run_scheduled_task_now_cmd);
    table.add_sync("trigger_heartbeat_cmd", app::args(text("characterId")), trigger_heartbeat_cmd);
}

}  // namespace commands
