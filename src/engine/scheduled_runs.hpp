#pragma once
// The background runs: the scheduler loop (every 15 s it claims the due tasks and starts one thread
// per task, with up to 5 attempts on temporary model failures), the run-now of one task, and the
// heartbeat loop (every 60 s, characters whose heartbeat is due write to the user in their default
// session). Both loops are plain threads started at most once per process by the setup step.
//
// Every run is a single-answer chat turn: mode "chat", no tools, so nothing ever waits for an
// approval, and no window or event sink is needed. The turns carry the source "scheduler" or
// "heartbeat".
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "character/character.hpp"
#include "engine/chat.hpp"
#include "scheduler/scheduler.hpp"
#include "util/result.hpp"

namespace engine::scheduled {

struct ScheduledTaskRunOutcome {
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    bool success = false;
};

// Start the loops (each at most once per process); return at once.
void init_scheduled_task_runner();
void init_heartbeat_runner();

// One pass of the scheduler loop: claims the due tasks and starts their executions. Returns how
// many executions it started.
std::size_t run_scheduler_pass();

// A claimed task with retries (5 attempts; 5, 10, 20, 40 s between them).
void execute_scheduled_task(const scheduler::ScheduledTask& task);
// One attempt, recorded on the task. `trigger` is "manual" for run-now.
ScheduledTaskRunOutcome run_scheduled_task_and_record(const scheduler::ScheduledTask& task,
                                                      const std::optional<std::string>& trigger);

// The run-now command's work: claim, guard, one attempt. The attempt's own failure is part of the
// answer; an error means the task was not run (blank id, unknown or running task) or the attempt
// ended abnormally (then recorded on the task).
struct ScheduledTaskRunNow {
    std::string task_id;
    ScheduledTaskRunOutcome outcome;
};
util::Result<ScheduledTaskRunNow> run_scheduled_task_now(const std::string& task_id);

bool is_heartbeat_due(const character::CharacterConfig& character, std::chrono::system_clock::time_point now);
bool is_heartbeat_due(const character::CharacterConfig& character);
bool heartbeat_try_acquire(const std::string& character_id);
void heartbeat_release(const std::string& character_id);
// One heartbeat with retries; failures are printed.
void run_heartbeat_for_character(const character::CharacterConfig& character);
// One pass of the heartbeat loop; returns how many heartbeats it started.
std::size_t run_heartbeat_pass();
// Starts one heartbeat of that character on a thread of its own; fails when the character cannot
// be read or the thread cannot start.
util::Status trigger_heartbeat(const std::string& character_id);

// What the runs call out to: the chat turn and the waits. Tests replace them; an empty member keeps
// the real one (the engine's single answer, engine::chat_once, and a real sleep).
struct RunnerHooks {
    std::function<engine::TurnOutcome(const engine::ChatAssistantRequest&)> chat_turn;
    std::function<void(std::chrono::seconds)> sleep;
};
void set_runner_hooks_for_tests(RunnerHooks hooks);

}  // namespace engine::scheduled
