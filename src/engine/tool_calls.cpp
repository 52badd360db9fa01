// The tool calls of one model round: loop guard, round limit, access check, approval, the run
// and its outcome, one call after the other in the model's order.
#include <chrono>

#include "clarification/clarification.hpp"
#include "engine/events.hpp"
#include "engine/pet_tool.hpp"
#include "engine/prompts.hpp"
#include "engine/tool_approval.hpp"
#include "engine/tool_run.hpp"
#include "engine/turn_state.hpp"
#include "logging/logging.hpp"
#include "util/excerpt.hpp"
#include "util/text.hpp"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

// How long ask_user waits for an answer. The timeout text there spells out five minutes by hand,
// so both must change together. Approval cards don't use this value; they wait
// turn.approval_timeout_secs.
constexpr auto kClarificationWait = std::chrono::seconds(300);

// Bounds on what one model round may ask for, checked before any call of the round runs: a model's
// answer is untrusted, and ten thousand calls or an argument of many megabytes would hold the turn
// (and the machine) for minutes before any single call could fail.
constexpr std::size_t kMaxCallsPerRound = 64;
// 1,048,576 bytes, compared with the byte length of one call's argument text, not with the sum
// over the round. The refusal text has "1 MB" written in by hand and must follow a change here.
constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;

// Why the round's calls are refused whole; nothing when they may run.
std::optional<std::string> round_refusal(const std::vector<llm::ToolCall>& calls) {
    // The limit itself still passes: 64 calls may run, 65 are refused together.
    if (calls.size() > kMaxCallsPerRound)
        return "模型在一轮中请求了 " + std::to_string(calls.size()) + " 个工具调用，超过单轮上限 " +
               std::to_string(kMaxCallsPerRound) + " 个，已全部拒绝，未执行任何调用";
    // The first argument over the limit refuses the whole round, and only that call is named. An
    // argument of exactly 1,048,576 bytes passes.
    for (const llm::ToolCall& call : calls)
        if (call.arguments.size() > kMaxArgumentBytes)
            return "工具调用 " + util::excerpt(call.name) + " 的参数有 " +
                   std::to_string(call.arguments.size()) + " 字节，超过单个参数上限 " +
                   std::to_string(kMaxArgumentBytes) +
                   " 字节（1 MB），本轮工具调用已全部拒绝，未执行任何调用";
    return std::nullopt;
}

// Text written by the engine rather than the model has to reach three places: the page's stream,
// the persisted segments and the reply parts. Leaving one out would make what the user saw differ
// from what is kept or returned.
void emit_fixed_chunk(const TurnInput& turn, TurnProgress& progress, std::string_view note) {
    emit_stream_chunk(turn.sink, turn.request_id, note);
    append_persisted_text_segment(progress.segments, note);
    progress.reply_parts.emplace_back(note);
}

// `access`: what an approval of the call grants, for good or for this call only.
void emit_tool_call(const TurnInput& turn, const llm::ToolCall& call, bool requires_approval,
                    const tools::ToolPathAccessRequirement& access = {}) {
    ToolCallEvent event{turn.request_id, call.id, call.name, call.arguments, requires_approval, std::nullopt};
    // The reason is worked out only for a call that waits. For other calls approval_reason stays
    // empty and nothing is logged here.
    if (requires_approval) {
        event.approval_reason =
            approval_card_reason(call.name, call.arguments, turn.setup.config.general.approval_mode, access);
        if (event.approval_reason)
            logging::info(kLogTarget, "工具调用等待审批",
                          {{"tool", call.name}, {"call_id", call.id}, {"reason", *event.approval_reason}});
    }
    turn.sink.event("chat-stream-tool-call", to_json(event));
}

// Tells the page only. Storing the result and adding the tool message to the conversation are
// separate steps that each caller does itself.
void emit_tool_result(const TurnInput& turn, const llm::ToolCall& call, const tools::ToolResult& result) {
    turn.sink.event("chat-stream-tool-result",
                    to_json(ToolResultEvent{turn.request_id, call.id, call.name, result.success,
                                            result.output, result.error}));
}

// `timeout_secs` is filled only for the "timeout" reason; the other reasons pass nothing.
void emit_tool_rejected(const TurnInput& turn, const llm::ToolCall& call, const std::string& reason,
                        std::optional<std::uint64_t> timeout_secs) {
    turn.sink.event("chat-stream-tool-rejected",
                    to_json(ToolRejectedEvent{turn.request_id, call.id, reason, timeout_secs}));
}

using ApprovalOutcome = ApprovalWait;

// False when the turn is now stopped.
bool settle_unapproved(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call,
                       ApprovalOutcome outcome) {
    // Every branch leaves the same three traces: a persisted rejection, a page event and a tool
    // message. The tool message matters because the assistant message naming this call is already
    // in the conversation and the call id needs its answer. Approved is filtered out by the
    // caller.
    switch (outcome) {
        case ApprovalOutcome::TimedOut:
            persist_tool_rejected_segment(progress.segments, turn.request_id, call.id, "timeout",
                                          turn.approval_timeout_secs);
            emit_tool_rejected(turn, call, "timeout", turn.approval_timeout_secs);
            progress.conversation.push_back(
                tool_message(call.id, "审批超时（" + std::to_string(turn.approval_timeout_secs) +
                                          " 秒），系统已自动拒绝此工具调用"));
            return true;
        case ApprovalOutcome::Stopped:
            persist_tool_rejected_segment(progress.segments, turn.request_id, call.id, "cancelled",
                                          std::nullopt);
            emit_tool_rejected(turn, call, "cancelled", std::nullopt);
            progress.conversation.push_back(tool_message(call.id, "本次执行已停止，工具调用已取消"));
            return false;
        // Shares its branch with default, so an outcome without a case of its own counts as a
        // refusal and the tool does not run.
        case ApprovalOutcome::Rejected:
        default:
            persist_tool_rejected_segment(progress.segments, turn.request_id, call.id, "user_rejected",
                                          std::nullopt);
            emit_tool_rejected(turn, call, "user_rejected", std::nullopt);
            progress.conversation.push_back(tool_message(call.id, "用户拒绝了此工具调用"));
            return true;
    }
}

// The plan list's tool: the turn keeps the list and the page shows it.
void run_write_todos(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call) {
    // The arguments are read twice: here for the result the model sees, below for the list itself.
    // When the second reading fails, the earlier list stays and the page gets no update event.
    auto outcome = plan_mode::write_todos_outcome(call.arguments);
    tools::ToolResult result =
        outcome.ok() ? tools::ToolResult::ok(*outcome) : tools::ToolResult::fail(outcome.error());
    if (auto params = plan_mode::read_write_todos_params(call.arguments); params.ok()) {
        // The new list replaces the old one whole; nothing is merged. The event is then built from
        // the stored copy, so the page shows what the turn holds.
        progress.todos = params->todos;
        turn.sink.event("chat-stream-todos-update",
                        plan_mode::todos_update_event_json(turn.request_id, progress.todos));
    }
    emit_tool_result(turn, call, result);
    upsert_persisted_tool_call(progress.segments, turn.request_id, call.id, call.name, call.arguments,
                               kNoApproval);
    persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, result.success,
                                result.output, result.error);
    progress.conversation.push_back(tool_message(call.id, tool_message_content(result)));
}

// Registers the question under a key made from request and call id, shows it on the page, then
// blocks until an answer, a stop or the deadline. A stop comes back as a cancelled error and a
// missed deadline as a timed-out one, which lets run_clarification tell them apart.
util::Result<std::string> ask_user(const TurnInput& turn, const llm::ToolCall& call) {
    auto request =
        VX_TRY_PREFIXED("解析澄清请求失败: ", clarification::read_clarification_request(call.arguments));
    const std::string key = clarification::clarification_key(turn.request_id, call.id);
    CancelWaiter waiter(turn.cancel);
    // Must come before the event: a user can answer as soon as the page shows the question, and
    // the key has to be known by then. The notifier lets an arriving answer wake the waiter.
    clarification::register_clarification(key, waiter.notifier());
    turn.sink.event("chat-stream-clarification",
                    clarification::clarification_event_json(turn.request_id, call.id, request));
    std::optional<std::string> answer;
    // The predicate may run several times. Taking a response moves it out of the registry's hands,
    // so it is kept in `answer` outside the lambda and not asked for again once it is there.
    const bool stopped = waiter.wait_until(Clock::now() + kClarificationWait, [&] {
        if (!answer) answer = clarification::take_response(key);
        return answer.has_value();
    });
    // The stop is tested before the answer, so a reply that arrives together with a stop is
    // dropped and the turn ends.
    if (stopped) {
        clarification::cleanup_key(key);
        return util::cancelled("cancelled");
    }
    if (answer) return *answer;
    // The deadline passed without an answer: the key is cleaned up before the error goes back, as
    // on the stop path, so the question does not stay registered.
    clarification::cleanup_key(key);
    return util::timed_out("澄清请求超时（5分钟），用户未回复");
}

// False when the turn is now stopped.
bool run_clarification(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call) {
    auto answer = ask_user(turn, call);
    upsert_persisted_tool_call(progress.segments, turn.request_id, call.id, call.name, call.arguments,
                               kNoApproval);
    if (answer.ok()) {
        persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, kSucceeded,
                                    *answer, std::nullopt);
        emit_tool_result(turn, call, tools::ToolResult::ok(*answer));
        // The model reads the answer with a prefix that marks it as the user's reply; the page and
        // the stored result hold the bare text.
        progress.conversation.push_back(tool_message(call.id, "用户回复: " + *answer));
        return true;
    }
    const std::string& error = answer.error();
    persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, kFailed, "", error);
    // The page's card and question close with the failed result, also when the turn goes on.
    emit_tool_result(turn, call, tools::ToolResult::fail(error));
    progress.conversation.push_back(tool_message(call.id, "澄清请求失败: " + error));
    // Only a stop ends the turn. After a timeout or an unreadable request the model has a failed
    // result to work with and the round goes on. The flag is tested as well, for a stop that came
    // after ask_user returned with another error.
    return answer.kind() != util::ErrorKind::Cancelled && !turn.cancel.get();
}

// Packs the turn's state into one request. The approval mode, general settings, timeout and tool
// access are the turn's own, so calls made inside this run are given the same policy values as
// calls made directly.
tools::ToolResult run_pet(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call) {
    PetToolCallRequest pet;
    pet.request_id = turn.request_id;
    pet.call_id = call.id;
    pet.arguments = call.arguments;
    pet.pets = turn.pets;
    pet.session_id = turn.input.session_id;
    pet.role = turn.input.role;
    pet.app = turn.app;
    // A borrowed pointer, like `sub_tools` below: both objects must outlive execute_call_pet_tool,
    // which holds here because that call returns before this function does.
    pet.sink = &turn.sink;
    pet.providers = turn.setup.providers;
    pet.main_endpoint = turn.route;
    pet.cancel = turn.cancel;
    pet.policy.turn_access = turn.tool_access;
    pet.policy.approval_mode = turn.setup.config.general.approval_mode;
    pet.policy.general = turn.setup.config.general;
    pet.policy.approval_timeout_secs = turn.approval_timeout_secs;
    pet.policy.working_directory = progress.tool_context.working_directory;
    app::Json sub_tools;
    pet.sub_tools = &sub_tools;
    tools::ToolResult result = execute_call_pet_tool(pet);
    // The nested calls are stored under the outer call's id. handle_tool_calls has already stored
    // that outer call, and run_tool stores its result afterwards.
    persist_pet_tool_calls(progress.segments, turn.request_id, call.id, std::move(sub_tools));
    return result;
}

// False when the turn is now stopped.
bool run_tool(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call) {
    logging::info(kLogTarget, "开始执行工具",
                  {{"request_id", turn.request_id},
                   {"round", progress.tool_rounds},
                   {"tool", call.name},
                   {"call_id", call.id}});
    // Started after any approval wait, so the logged time covers the run alone.
    const auto started = Clock::now();
    // The flag lives in the tool context that all calls of the turn share. Without this reset, a
    // flag still set from an earlier call would cancel this one at its start.
    progress.tool_context.cancel_flag->store(false);
    const tools::ToolRow* row = tools::find_tool(call.name);
    tools::ToolResult result;
    // Chosen by name before the table row is looked at. A tool that is neither an async runner nor
    // a Pet row, including one without a row, goes to run_blocking_tool.
    if (is_async_runner_tool(call.name)) {
        result = run_async_runner_tool(turn.app, call.name, call.arguments,
                                       progress.tool_context.local_network_approved);
    } else if (row != nullptr && row->run_by == tools::ToolRun::Pet) {
        result = run_pet(turn, progress, call);
    } else {
        ToolRunOutcome run = run_blocking_tool(call.name, call.arguments, progress.tool_context, turn.cancel);
        if (run.end == ToolRunEnd::TimedOut)
            logging::warn(kLogTarget, "工具执行超过硬超时限制（60秒），自动取消", {{"tool", call.name}});
        // A timed-out run is only logged differently; its result takes the same path to page,
        // storage and model as any other.
        result = std::move(run.result);
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    logging::info(kLogTarget, "工具执行完成",
                  {{"request_id", turn.request_id},
                   {"round", progress.tool_rounds},
                   {"tool", call.name},
                   {"call_id", call.id},
                   {"success", result.success},
                   {"elapsed_ms", elapsed_ms},
                   {"output_len", result.output.size()},
                   {"error", result.error.value_or("")}});
    emit_tool_result(turn, call, result);
    // The trace keeps a preview of 500 code points, not bytes, so a multi-byte character is not
    // cut in half, while output_length counts the bytes of the full output.
    if (progress.trace.enabled()) {
        progress.trace.record("tool_result",
                              {{"round", progress.tool_rounds},
                               {"call_id", call.id},
                               {"name", call.name},
                               {"success", result.success},
                               {"output_length", result.output.size()},
                               {"output_preview", util::first_code_points(result.output, 500)},
                               {"error", result.error ? app::Json(*result.error) : app::Json(nullptr)}});
    }
    persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, result.success,
                                result.output, result.error);
    progress.conversation.push_back(tool_message(call.id, tool_message_content(result)));
    // A loaded skill's text is replaced once the model has consumed it; the entry names its own
    // tool message, so no other call's result can be overwritten.
    if (result.success && row != nullptr && row->read_once)
        progress.transient_outputs.push_back(
            {call.id, build_tool_context_placeholder(call.name, call.arguments)});
    // Tested last on purpose: when the user stops the turn during the run, the finished call still
    // has its result shown, stored and in the conversation.
    return !turn.cancel.get();
}

// A call naming a tool the turn did not offer: recorded with its refusal as the result, never run
// and never shown for approval.
void refuse_unoffered(const TurnInput& turn, TurnProgress& progress, const llm::ToolCall& call) {
    logging::warn(kLogTarget, "拒绝未提供的工具调用",
                  {{"request_id", turn.request_id}, {"tool", call.name}, {"call_id", call.id}});
    const tools::ToolResult refused = tools::ToolResult::fail(refused_tool_text(call.name));
    upsert_persisted_tool_call(progress.segments, turn.request_id, call.id, call.name, call.arguments,
                               kNoApproval);
    persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, kFailed, "",
                                refused.error);
    // The call event goes out before the result event, since the result refers to the card by call
    // id. The same order holds in the main loop.
    emit_tool_call(turn, call, kNoApproval);
    emit_tool_result(turn, call, refused);
    progress.conversation.push_back(tool_message(call.id, tool_message_content(refused)));
}

// A turn offered no tools (chat mode, an unlisted relay sender, a character without tools): every
// call is refused and the turn ends with the round's text. No further round is asked for, since a
// provider may refuse a conversation holding tool calls when the request names no tools.
RoundNext refuse_all(const TurnInput& turn, TurnProgress& progress, const std::string& round_text,
                     const std::vector<llm::ToolCall>& calls) {
    // The assistant message has to precede the refusals, because each refusal is a tool message
    // answering a call id named in it.
    progress.conversation.push_back(llm::ChatMessage::assistant_with_tool_calls(round_text, calls));
    std::string notes;
    for (const llm::ToolCall& call : calls) {
        refuse_unoffered(turn, progress, call);
        if (!notes.empty()) notes += "\n";
        // One bracketed line per call: two refused calls give "[…]", a line break and "[…]". The
        // notes reach the user only when the round brought no text of its own.
        notes += "[" + refused_tool_text(call.name) + "]";
    }
    // The answer is never empty: the refusals stand in for a round that brought no text.
    if (util::is_blank(round_text)) emit_fixed_chunk(turn, progress, notes);
    return RoundNext::Answered;
}

}  // namespace

// First come the checks that concern the round as a whole, then the calls one by one. Stopped
// means the turn was cancelled, Answered and RoundLimit end it with a text already sent, and
// NextRound means the results are in the conversation for the model to read.
RoundNext handle_tool_calls(const TurnInput& turn, TurnProgress& progress, const std::string& round_text,
                            const std::vector<llm::ToolCall>& calls) {
    if (turn.cancel.get()) return RoundNext::Stopped;
    if (turn.offered_tools.empty()) return refuse_all(turn, progress, round_text, calls);
    // The turn ends with the reason: no call of the round is added to the conversation, so what is
    // stored and any later turn hold no call without its result.
    if (auto refused = round_refusal(calls)) {
        logging::warn(kLogTarget, "拒绝超出限制的工具调用轮次",
                      {{"request_id", turn.request_id}, {"calls", calls.size()}, {"reason", *refused}});
        emit_fixed_chunk(turn, progress, "\n\n[" + *refused + "]");
        return RoundNext::Answered;
    }
    // Runs before the calls join the conversation. A warning therefore stands ahead of the
    // assistant message and does not separate the calls from their results. After a warning the
    // calls still run; a stop leaves none of them in the conversation.
    switch (progress.loop_detector.track(calls)) {
        case loop_detection::LoopCheckResult::Warn:
            progress.conversation.push_back(llm::ChatMessage::user(std::string(kLoopWarning)));
            break;
        case loop_detection::LoopCheckResult::Stop:
            emit_fixed_chunk(turn, progress, kLoopStop);
            return RoundNext::Answered;
        case loop_detection::LoopCheckResult::Ok:
            break;
    }
    // Counted before the comparison, so the limit itself is still allowed. With a limit of 10 and
    // 2 summary requests, round 8 gives 10 and runs, while round 9 gives 11 and is refused.
    progress.tool_rounds += 1;
    // A summary request is a model request like a round: it counts toward the same limit.
    if (progress.tool_rounds + progress.summary_requests > turn.max_tool_rounds) {
        emit_fixed_chunk(
            turn, progress,
            "\n\n[已达到工具调用上限（" + std::to_string(turn.max_tool_rounds) + "轮），停止继续调用]");
        return RoundNext::RoundLimit;
    }
    // Added only once the whole round has passed its checks. From here on, each call that is
    // handled must leave a tool message under its own id, whether it ran, failed or was refused.
    progress.conversation.push_back(llm::ChatMessage::assistant_with_tool_calls(round_text, calls));

    for (const llm::ToolCall& call : calls) {
        if (turn.cancel.get()) return RoundNext::Stopped;
        if (!turn.offered_tools.contains(call.name)) {
            refuse_unoffered(turn, progress, call);
            continue;
        }
        // Checked when the call's turn comes, not for the round in advance: an approval of an
        // earlier call may have authorised folders that this call needs.
        tools::ToolPathAccessRequirement access =
            tools::detect_tool_path_access_requirement(call.name, call.arguments, progress.tool_context);
        // The access check itself failed, so the call is neither offered for approval nor run. The
        // page and storage get the bare message, the model gets it with a failure prefix, and the
        // next call follows.
        if (access.kind == tools::ToolPathAccessRequirement::Error) {
            upsert_persisted_tool_call(progress.segments, turn.request_id, call.id, call.name, call.arguments,
                                       kNoApproval);
            persist_tool_result_segment(progress.segments, turn.request_id, call.id, call.name, kFailed, "",
                                        access.message);
            emit_tool_call(turn, call, kNoApproval);
            emit_tool_result(turn, call, tools::ToolResult::fail(access.message));
            progress.conversation.push_back(tool_message(call.id, "工具执行失败: " + access.message));
            continue;
        }
        // Folders that need authorising make the call wait even in the "auto_all" mode.
        const bool force = access.kind == tools::ToolPathAccessRequirement::NeedsAuthorization;
        // Found once and handed to both the approval test and the registration, so an approval of
        // the same command is recorded for the very folder it is later compared with.
        const std::filesystem::path folder =
            command_folder_of(call.name, call.arguments, progress.tool_context.working_directory);
        const bool needs_approval = tool_call_needs_user_approval(turn.request_id, call.name, call.arguments,
                                                                  turn.setup.config.general.approval_mode,
                                                                  turn.setup.config.general, force, folder);
        // Filled only when folders need authorising. An approval asked for another reason, such as
        // a dangerous command, grants no folder.
        const std::vector<std::filesystem::path> grant_dirs =
            force ? access.directories : std::vector<std::filesystem::path>{};
        // Sent before the wait below, because the user answers on the card this event brings up.
        emit_tool_call(turn, call, needs_approval, access);
        if (progress.trace.enabled()) {
            progress.trace.record("tool_call", {{"round", progress.tool_rounds},
                                                {"call_id", call.id},
                                                {"name", call.name},
                                                {"arguments", call.arguments},
                                                {"requires_approval", needs_approval}});
        }
        // Stored before the wait too, so a rejection or timeout is recorded after the call it
        // belongs to.
        upsert_persisted_tool_call(progress.segments, turn.request_id, call.id, call.name, call.arguments,
                                   needs_approval);
        if (needs_approval) {
            // Blocks the round: later calls are not examined until this one is approved, rejected,
            // timed out or stopped.
            ApprovalOutcome outcome =
                await_tool_approval(turn.sink, turn.request_id, call.id, call.name, call.arguments,
                                    grant_dirs, turn.approval_timeout_secs, turn.cancel, folder);
            if (outcome != ApprovalOutcome::Approved) {
                if (!settle_unapproved(turn, progress, call, outcome)) return RoundNext::Stopped;
                continue;
            }
        }
        // Reached only approved, or in the mode that asks nothing.
        progress.tool_context.local_network_approved =
            needs_approval || turn.setup.config.general.approval_mode == "auto_all";
        // True only when the user approved this very call. In "auto_all" without a card it stays
        // false, although local_network_approved is true.
        progress.tool_context.approved_on_card = needs_approval;
        // This and the two fields above are overwritten for every call that gets this far, so a
        // permission given for one call does not carry over to the next.
        progress.tool_context.once_allowed_paths =
            force ? access.once_paths : std::vector<std::filesystem::path>{};
        bool go_on = true;
        const tools::ToolRow* row = tools::find_tool(call.name);
        // A tool without a table row is treated as Pool and goes through run_tool.
        const tools::ToolRun run_by = row != nullptr ? row->run_by : tools::ToolRun::Pool;
        // The plan list has no stop result of its own; a stop during it is noticed at the top of
        // the next pass.
        if (run_by == tools::ToolRun::PlanList) {
            run_write_todos(turn, progress, call);
        } else if (run_by == tools::ToolRun::Clarification) {
            go_on = run_clarification(turn, progress, call);
        } else {
            go_on = run_tool(turn, progress, call);
        }
        if (!go_on) return RoundNext::Stopped;
    }
    return RoundNext::NextRound;
}

}  // namespace engine
