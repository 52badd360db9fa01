// The streamed turn: entry and preparation, the model rounds with their summarising, and the
// endings. The preparation fills the turn's input and the start of its progress; the round loop
// reads the input as const and owns the progress; every ending, also one decided before the first
// round, passes through finish().
#include "engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include "app/runtime.hpp"
#include "engine/chat.hpp"
#include "engine/conversation.hpp"
#include "engine/events.hpp"
#include "engine/memory_maintenance.hpp"
#include "engine/prompts.hpp"
#include "engine/stream_cancellation.hpp"
#include "engine/summaries.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "engine/tool_approval.hpp"
#include "engine/tool_run.hpp"
#include "engine/turn_entry.hpp"
#include "engine/turn_state.hpp"
#include "logging/logging.hpp"
#include "session/record_batch.hpp"
#include "session/task.hpp"
#include "util/text.hpp"

namespace engine {

namespace {

using llm::ChatMessage;

constexpr std::string_view kProtocolUnsupported =
    "当前供应商使用 OpenAI Response 协议，暂不支持代理工作模式的工具调用。请在设置中改为 OpenAI / Anthropic "
    "/ Gemini。";

app::Json optional_u64(const std::optional<std::uint64_t>& v) {
    return v ? app::Json(*v) : app::Json(nullptr);
}

void add_tokens(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& round) {
    if (!round) return;
    if (!total) {
        total = *round;
        return;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    *total = *round > kMax - *total ? kMax : *total + *round;
}

app::Json tool_calls_json(const std::vector<llm::ToolCall>& calls) {
    app::Json list = app::Json::array();
    for (const auto& c : calls) list.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    return list;
}

// The reply of an ending: the parts joined, taken out of the progress (an ending reads them once).
std::string take_joined_reply(TurnProgress& progress, std::string_view separator = "") {
    if (progress.reply_parts.size() == 1) {
        std::string only = std::move(progress.reply_parts.front());
        progress.reply_parts.clear();
        return only;
    }
    std::size_t size = 0;
    for (const std::string& part : progress.reply_parts) size += part.size() + separator.size();
    // With room for the escapes and the lines around it: the stored line and the answer are
    // written in the reply's own buffer (room not written to takes no memory).
    std::string out;
    out.reserve(size + size / 16 + 512);
    for (std::size_t i = 0; i < progress.reply_parts.size(); ++i) {
        if (i > 0) out += separator;
        out += progress.reply_parts[i];
    }
    progress.reply_parts.clear();
    return out;
}

void log_task_failure(const char* message, const TurnInput& turn, const util::Status& s,
                      bool with_request = false) {
    if (s.ok()) return;
    if (with_request) {
        logging::error(
            kLogTarget, message,
            {{"request_id", turn.request_id}, {"session_id", turn.input.session_id}, {"error", s.error()}});
    } else {
        logging::error(kLogTarget, message, {{"session_id", turn.input.session_id}, {"error", s.error()}});
    }
}

// One step of a turn's way to its first chunk, as a debug record: the turn benchmark sets these
// beside the page's own marks on one clock. Nothing is built when debug records are off.
void log_turn_step(const std::string& request_id, const char* step) {
    if (!logging::enabled(logging::Level::Debug, kLogTarget)) return;
    logging::debug(kLogTarget, "轮次步骤", {{"request_id", request_id}, {"step", step}});
}

// Waits for the running task the start is writing (once; later calls return at once) and logs its
// failure, which never stops the turn.
void settle_started_task(const TurnInput& turn, TurnProgress& progress) {
    log_task_failure("初始化任务状态失败", turn, progress.started_task.wait());
}

// ---- endings ----

// How a turn ends. The first four end its model rounds. The refusals end the preparation with the
// error stored as the answer, like a refused single answer. The last two answer without a model
// round: no model is configured, or agent mode asks for tools over a protocol that has none.
enum class Ending {
    Success,
    ModelError,
    Cancelled,
    RoundLimit,
    WorkspaceRefused,
    SetupRefused,
    RouteRefused,
    ModelUnconfigured,
    ProtocolUnsupported,
};

// The outcome the usage record names.
std::string_view outcome_name(Ending ending) {
    switch (ending) {
        case Ending::Success:
            return "success";
        case Ending::ModelError:
            return "llm_error";
        case Ending::Cancelled:
            return "cancelled";
        case Ending::RoundLimit:
            return "tool_round_limit";
        case Ending::WorkspaceRefused:
            return "workspace_error";
        case Ending::SetupRefused:
            return "setup_error";
        case Ending::RouteRefused:
            return "route_unresolved";
        case Ending::ModelUnconfigured:
            return "model_unconfigured";
        case Ending::ProtocolUnsupported:
            return "protocol_unsupported";
    }
    return "success";
}

bool is_refusal(Ending ending) {
    return ending == Ending::WorkspaceRefused || ending == Ending::SetupRefused ||
           ending == Ending::RouteRefused;
}

// Decided before any round: nothing streamed, no segments, no tokens.
bool before_rounds(Ending ending) {
    return ending == Ending::ModelUnconfigured || ending == Ending::ProtocolUnsupported;
}

// What an ending does before its exchange is stored: the task record, the logs, the reply's closing
// text, for a stop the notice to the page, and for the unconfigured model its whole stream. Gives
// the reply to store.
std::string close_turn(const TurnInput& turn, TurnProgress& progress, Ending ending,
                       const std::string& error) {
    switch (ending) {
        case Ending::Success: {
            std::string reply = take_joined_reply(progress);
            logging::info(kLogTarget, "聊天流请求成功完成",
                          {{"request_id", turn.request_id},
                           {"session_id", turn.input.session_id},
                           {"mode", turn.input.mode},
                           {"tool_rounds", progress.tool_rounds},
                           {"reply_len", reply.size()},
                           {"prompt_tokens", progress.prompt_tokens.value_or(0)},
                           {"completion_tokens", progress.completion_tokens.value_or(0)}});
            if (turn.agent())
                log_task_failure("更新完成任务状态失败", turn,
                                 session::complete_task(turn.input.session_id, reply), true);
            return reply;
        }
        case Ending::ModelError: {
            std::string message =
                error == llm::kStreamCutText ? error : "抱歉，调用模型时出现错误：" + error;
            if (turn.agent())
                log_task_failure("更新失败任务状态失败", turn,
                                 session::fail_task(turn.input.session_id, message));
            if (progress.reply_parts.empty()) {
                append_persisted_text_segment(progress.segments, message);
                return message;
            }
            progress.reply_parts.push_back(message);
            append_persisted_text_segment(progress.segments, "\n\n" + message);
            return take_joined_reply(progress, "\n\n");
        }
        case Ending::Cancelled: {
            clear_runtime_command_approval(turn.request_id);
            const std::string note =
                turn.agent() ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]";
            const std::string trimmed_note = util::trim_copy(note);
            std::string reply = take_joined_reply(progress);
            if (!util::is_blank(reply)) {
                if (reply.find(trimmed_note) == std::string::npos) {
                    reply += note;
                    append_persisted_text_segment(progress.segments, note);
                }
            } else {
                reply = trimmed_note;
                append_persisted_text_segment(progress.segments, trimmed_note);
            }
            if (turn.agent())
                log_task_failure("更新暂停任务状态失败", turn,
                                 session::pause_task(turn.input.session_id, "用户手动停止执行"));
            logging::info(kLogTarget, "聊天流请求已取消",
                          {{"request_id", turn.request_id},
                           {"session_id", turn.input.session_id},
                           {"tool_rounds", progress.tool_rounds},
                           {"reply_len", reply.size()}});
            emit_stream_cancelled(turn.sink, turn.request_id, turn.input.mode);
            return reply;
        }
        case Ending::RoundLimit:
            if (turn.agent())
                log_task_failure("更新失败任务状态失败（工具调用上限）", turn,
                                 session::fail_task(turn.input.session_id, "达到工具调用上限"));
            return take_joined_reply(progress);
        case Ending::ModelUnconfigured: {
            std::string reply(kNoModelReply);
            emit_stream_chunk(turn.sink, turn.request_id, reply);
            emit_stream_done(turn.sink, turn.request_id);
            return reply;
        }
        case Ending::ProtocolUnsupported:
            log_task_failure("初始化任务状态失败", turn,
                             session::start_task(turn.input.session_id, turn.input.mode,
                                                 turn.input.display_content, turn.workspace_text));
            log_task_failure("更新失败任务状态失败", turn, session::fail_task(turn.input.session_id, error));
            return error;
        case Ending::WorkspaceRefused:
        case Ending::SetupRefused:
        case Ending::RouteRefused:
            break;
    }
    return take_joined_reply(progress);
}

app::Json ending_trace(const TurnInput& turn, const TurnProgress& progress, Ending ending,
                       const std::string& error, const std::string& reply) {
    app::Json data = {{"status", outcome_name(ending)}, {"tool_rounds", progress.tool_rounds}};
    if (ending == Ending::ModelError) {
        data["error"] = error;
        return data;
    }
    if (ending == Ending::Success) data["reply_length"] = reply.size();
    if (ending == Ending::RoundLimit) data["max_tool_rounds"] = turn.max_tool_rounds;
    data["usage_prompt_tokens"] = optional_u64(progress.prompt_tokens);
    data["usage_completion_tokens"] = optional_u64(progress.completion_tokens);
    return data;
}

// The usage record's error message of an ending.
std::optional<std::string> usage_error_of(Ending ending, const std::string& error) {
    switch (ending) {
        case Ending::ModelError:
        case Ending::ProtocolUnsupported:
            return error;
        case Ending::RoundLimit:
            return "达到工具调用上限";
        case Ending::ModelUnconfigured:
            return std::string(kNoModelError);
        default:
            return std::nullopt;
    }
}

// The answer's error of an ending; none for an answer that is ok.
std::optional<std::string> outcome_error_of(const TurnInput& turn, Ending ending, const std::string& error) {
    switch (ending) {
        case Ending::ModelError:
            return "调用模型时出现错误: " + error;
        case Ending::RoundLimit:
            return "达到工具调用上限（" + std::to_string(turn.max_tool_rounds) + " 轮）";
        case Ending::ModelUnconfigured:
            return std::string(kNoModelError);
        case Ending::ProtocolUnsupported:
            return error;
        default:
            return std::nullopt;
    }
}

// Every ending of a turn goes through the chat ending's steps: store the exchange, count the usage,
// answer; a turn writes its record batch, its events and its trace around them. `error` is the
// model's error (ModelError), the refusal's text, or the unsupported protocol's answer. A refusal
// is stored, counted and answered like a refused single answer.
TurnOutcome finish(const TurnInput& turn, TurnProgress& progress, Ending ending,
                   const std::string& error = {}) {
    // Nothing of the ending reaches the disk, nor is reported, before the start's records are there.
    settle_started_task(turn, progress);
    ChatEnding record = ending_of_turn("chat_assistant_stream", turn.request_id, *turn.request, turn.input);
    // The working folder is known once it was created.
    if (!turn.workspace_text.empty()) record.project_path = turn.workspace_text;
    if (is_refusal(ending))
        return end_chat(refused(std::move(record), std::string(outcome_name(ending)), error));
    record.outcome = std::string(outcome_name(ending));
    // A stored answered turn marks the session done; a stopped or cut-off one leaves it open. A failed
    // turn's reply is stored marked as such; one decided before the rounds carries nothing else.
    const bool answered = ending != Ending::Cancelled && ending != Ending::RoundLimit;
    record.completion = answered ? session::Completion::MarkDone : session::Completion::KeepOpen;
    record.failed = ending != Ending::Success && ending != Ending::Cancelled;
    // The closing task status and the stored exchange both rewrite the session's two records; each
    // reaches the disk once, in its last version, before anything reports the end.
    session::RecordBatch records(turn.input.session_id);
    record.reply = close_turn(turn, progress, ending, error);
    if (!before_rounds(ending))
        record.assistant_extra = merge_usage_tokens_into_extra(
            build_persisted_assistant_segments_extra(progress.segments), progress.prompt_tokens,
            progress.completion_tokens, turn.model_name);
    auto stored = store_ending(record);
    session::RecordBatch::Written written = records.commit();
    log_task_failure("更新任务状态失败", turn, written.task, true);
    if (stored.ok() && !written.state.ok()) stored = written.state.take_error();
    if (!stored.ok()) {
        if (ending == Ending::Success)
            emit_stream_error(turn.sink, turn.request_id, "保存会话失败: " + stored.error());
        if (ending == Ending::Cancelled)
            logging::error(kLogTarget, "保存已取消会话失败",
                           {{"request_id", turn.request_id}, {"error", stored.error()}});
        return unstored_ending(stored.error());
    }
    // Without a configured model there is no route to name.
    if (ending != Ending::ModelUnconfigured) record.endpoint = turn.route;
    record.prompt_tokens = progress.prompt_tokens;
    record.completion_tokens = progress.completion_tokens;
    record.usage_error = usage_error_of(ending, error);
    count_ending(record, *stored);
    if (ending == Ending::Success) {
        emit_stream_done(turn.sink, turn.request_id);
        queue_ending_maintenance(record, *stored);
    }
    // The trace is written from the first round on; an ending before it has nothing to write.
    if (!before_rounds(ending)) {
        progress.trace.record("finish", ending_trace(turn, progress, ending, error, record.reply));
        progress.trace.flush();
    }
    record.model = turn.model_name;
    record.cancelled = ending == Ending::Cancelled;
    record.outcome_error = outcome_error_of(turn, ending, error);
    return answer_ending(std::move(record), *stored);
}

// The ending a round's tool calls lead to. A stop asked for meanwhile wins over the others.
TurnOutcome finish_after(const TurnInput& turn, TurnProgress& progress, RoundNext next) {
    if (next == RoundNext::Stopped || turn.cancel.get()) return finish(turn, progress, Ending::Cancelled);
    if (next == RoundNext::RoundLimit) return finish(turn, progress, Ending::RoundLimit);
    return finish(turn, progress, Ending::Success);
}

// ---- the model rounds ----

// Each kept output is found again by its call id; one whose message is gone (summarised) is
// dropped without touching any other message.
void prune_kept_tool_outputs(TurnProgress& progress) {
    std::vector<TransientToolContext> contexts;
    for (const TurnProgress::KeptToolOutput& kept : progress.transient_outputs) {
        for (std::size_t i = 0; i < progress.conversation.size(); ++i) {
            const ChatMessage& m = progress.conversation[i];
            if (m.role == "tool" && m.tool_call_id == kept.call_id) {
                contexts.push_back({kept.placeholder, i});
                break;
            }
        }
    }
    progress.transient_outputs.clear();
    prune_transient_tool_context(progress.conversation, contexts);
}

app::Json trace_messages(const std::vector<ChatMessage>& messages) {
    app::Json list = app::Json::array();
    for (const ChatMessage& m : messages) {
        list.push_back({{"role", m.role},
                        {"content", m.content},
                        {"tool_calls", m.tool_calls ? tool_calls_json(*m.tool_calls) : app::Json(nullptr)},
                        {"tool_call_id", m.tool_call_id ? app::Json(*m.tool_call_id) : app::Json(nullptr)}});
    }
    return list;
}

// One model round over the conversation so far, its text streamed to the page as it comes. Gives
// the round's answer, or its error with what the round streamed before it kept in `round_text`.
util::Result<llm::StreamResult> stream_round(const TurnInput& turn, TurnProgress& progress) {
    if (progress.trace.enabled()) {
        progress.trace.record("llm_request", {{"round", progress.tool_rounds},
                                              {"messages_count", progress.conversation.size()},
                                              {"messages", trace_messages(progress.conversation)},
                                              {"tools_count", turn.tools ? turn.tools->size() : 0}});
    }
    const std::string protocol(config::types::protocol_variant_name(turn.route.protocol));
    logging::info(kLogTarget, "开始 LLM 流式调用",
                  {{"request_id", turn.request_id},
                   {"round", progress.tool_rounds},
                   {"messages_count", progress.conversation.size()},
                   {"model", turn.route.model_id},
                   {"protocol", protocol}});
    const auto round_start = std::chrono::steady_clock::now();
    progress.round_text.clear();
    auto on_text = [&turn, &progress](const std::string& piece) {
        const bool first = !progress.last_send;
        add_stream_piece(turn.sink, turn.request_id, progress.pending_text, progress.last_send, piece,
                         std::nullopt);
        if (first && progress.last_send) log_turn_step(turn.request_id, "first_chunk_sent");
    };
    // The round's text collects in `round_text` (kept when the round is stopped) and moves into
    // the result when the round succeeds, so the answer is held once while it streams.
    llm::StreamOptions options;
    options.text = &progress.round_text;
    options.on_quoted_text = [&turn, &progress](std::string_view piece, std::string_view quoted) {
        const bool first = !progress.last_send;
        add_stream_piece(turn.sink, turn.request_id, progress.pending_text, progress.last_send, piece,
                         quoted);
        if (first && progress.last_send) log_turn_step(turn.request_id, "first_chunk_sent");
    };
    options.between_reads = [&turn, &progress] {
        return send_due_stream_chunk(turn.sink, turn.request_id, progress.pending_text, progress.last_send);
    };
    if (!turn.written_tools.empty()) options.written_tools = &turn.written_tools;
    auto answer = ask_model(
        turn.route, progress.conversation,
        AskPolicy{.tools = &turn.tools, .on_text = on_text, .cancel = turn.cancel, .options = options});
    util::Result<llm::StreamResult> result =
        answer.ok() ? util::Result<llm::StreamResult>(std::move(answer->result)) : answer.take_error();
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - round_start)
            .count();
    if (!result.ok()) {
        logging::warn(kLogTarget, "LLM 流式调用失败",
                      {{"request_id", turn.request_id},
                       {"round", progress.tool_rounds},
                       {"elapsed_ms", elapsed_ms},
                       {"error", result.error()}});
    } else {
        logging::info(kLogTarget, "LLM 流式调用完成",
                      {{"request_id", turn.request_id},
                       {"round", progress.tool_rounds},
                       {"elapsed_ms", elapsed_ms},
                       {"reply_len", result->content.size()},
                       {"tool_calls_count", result->tool_calls.size()}});
    }
    flush_pending_stream_chunk(turn.sink, turn.request_id, progress.pending_text, progress.last_send, true);
    return result;
}

// A finished round into the progress: its tokens, unique call ids, trace step and text.
void take_round(const TurnInput& turn, TurnProgress& progress, llm::StreamResult& round) {
    add_tokens(progress.prompt_tokens, round.prompt_tokens);
    add_tokens(progress.completion_tokens, round.completion_tokens);
    normalize_tool_call_ids(round.tool_calls, turn.request_id, progress.tool_rounds + 1,
                            progress.used_call_ids);
    if (progress.trace.enabled()) {
        progress.trace.record("llm_response",
                              {{"round", progress.tool_rounds},
                               {"content_length", round.content.size()},
                               {"content_preview", util::first_code_points(round.content, 500)},
                               {"tool_calls", tool_calls_json(round.tool_calls)},
                               {"usage_prompt_tokens", optional_u64(round.prompt_tokens)},
                               {"usage_completion_tokens", optional_u64(round.completion_tokens)}});
    }
    if (!round.content.empty()) {
        // Text segments are stored only beside a tool call: a round that ends a turn which has
        // none keeps its text in the reply alone, rather than in a second copy for nothing.
        if (!round.tool_calls.empty() || has_tool_call_segment(progress.segments))
            append_persisted_text_segment(progress.segments, round.content);
        // A closing round's text is not needed after this; a tool round's goes on with its calls.
        if (round.tool_calls.empty()) {
            progress.reply_parts.push_back(std::move(round.content));
        } else {
            progress.reply_parts.push_back(round.content);
        }
    }
    if (!progress.transient_outputs.empty()) prune_kept_tool_outputs(progress);
}

// The rounds until an ending: each asks the model, then runs the tool calls it asked for.
TurnOutcome run_rounds(const TurnInput& turn, TurnProgress progress) {
    for (;;) {
        if (turn.cancel.get()) return finish(turn, progress, Ending::Cancelled);
        if (turn.agent() && turn.summarization.enabled) {
            summarise_if_long(turn, progress);
            if (turn.cancel.get()) return finish(turn, progress, Ending::Cancelled);
        }
        auto result = stream_round(turn, progress);
        if (!result.ok()) {
            const bool cut = result.error() == llm::kStreamCutText;
            if (result.kind() != util::ErrorKind::Cancelled && !turn.cancel.get() && !cut)
                return finish(turn, progress, Ending::ModelError, result.error());
            // The page has shown what the stopped round streamed; the stored answer keeps it. So does
            // the failed answer of a cut stream, with the note that it may be partial after it.
            if (!progress.round_text.empty()) {
                if (has_tool_call_segment(progress.segments))
                    append_persisted_text_segment(progress.segments, progress.round_text);
                progress.reply_parts.push_back(std::move(progress.round_text));
            }
            if (cut && !turn.cancel.get()) return finish(turn, progress, Ending::ModelError, result.error());
            return finish(turn, progress, Ending::Cancelled);
        }
        llm::StreamResult& round = *result;
        take_round(turn, progress, round);
        if (round.tool_calls.empty()) return finish_after(turn, progress, RoundNext::Answered);
        // The first model round overlaps the start's writes; no tool runs, and no tool card or approval
        // shows, before the running task is in place.
        settle_started_task(turn, progress);
        RoundNext next = handle_tool_calls(turn, progress, round.content, round.tool_calls);
        if (next != RoundNext::NextRound) return finish_after(turn, progress, next);
    }
}

// ---- set-up ----

util::Result<ChatRequestSetup> run_setup_on_pool(ChatRequestSetupInput input) {
    auto promise = std::make_shared<std::promise<util::Result<ChatRequestSetup>>>();
    auto future = promise->get_future();
    app::runtime::spawn_blocking([promise, input = std::move(input)] {
        try {
            promise->set_value(prepare_chat_request_setup(input));
        } catch (const std::exception& e) {
            promise->set_value(util::err(std::string("准备聊天上下文失败: ") + e.what()));
        } catch (...) {
            promise->set_value(util::err("准备聊天上下文失败: 未知错误"));
        }
    });
    return future.get();
}

std::uint32_t approval_timeout_from(std::uint32_t configured) {
    if (configured == 0) return 60;
    return std::clamp<std::uint32_t>(configured, 5, 300);
}

// The conversation the first round sends: the system prompt with the instructions of the mode, the
// kept history, and the user's message with its attachments.
std::vector<ChatMessage> first_conversation(const TurnInput& turn) {
    std::string system_prompt = turn.setup.system_prompt;
    if (turn.plan_mode) system_prompt += kTodoInstructions;
    if (turn.agent()) system_prompt += kClarificationInstructions;
    return opening_conversation(std::move(system_prompt), turn.input.history,
                                turn.input.content + turn.setup.attachment_text);
}

debug_trace::TraceCollector start_trace(const TurnInput& turn) {
    const ValidatedChatInput& in = turn.input;
    debug_trace::TraceCollector trace(turn.setup.config.general.debug_trace_enabled, in.session_id,
                                      turn.request_id);
    trace.record("setup",
                 {{"session_id", in.session_id},
                  {"request_id", turn.request_id},
                  {"mode", in.mode},
                  {"role", in.role},
                  {"effective_role", turn.route.effective_role},
                  {"provider_name", turn.route.provider_name},
                  {"model_id", turn.route.model_id},
                  {"protocol", std::string(config::types::protocol_variant_name(turn.route.protocol))},
                  {"base_url", turn.route.base_url},
                  {"api_key", debug_trace::mask_api_key(turn.route.api_key)},
                  {"plan_mode", turn.request->plan_mode.value_or(false)}});
    return trace;
}

// The tools an agent turn offers the model, in the route's protocol, as the character may use them.
void offer_tools(TurnInput& turn) {
    using character::ToolPermission;
    if (turn.character && turn.character->tool_permission == ToolPermission::None) {
        turn.tool_access = tools::ToolAccessMode::None;
    } else if (turn.character && turn.character->tool_permission == ToolPermission::ReadOnly) {
        turn.tool_access = tools::ToolAccessMode::ReadOnly;
    }
    turn.tools = tools::turn_tool_offer(turn.route.protocol, turn.tool_access, turn.plan_mode);
}

struct EarlyEnding {
    Ending ending;
    std::string error;
};

// Fills the input of a turn whose working folder and stop signal exist, and the start of its
// progress. Gives the ending instead when the turn ends before its first round.
std::optional<EarlyEnding> prepare_turn(TurnInput& turn, TurnProgress& progress) {
    const ValidatedChatInput& in = turn.input;
    if (in.character_id) {
        auto found = character::get_character(*in.character_id);
        if (found.ok()) turn.character = std::move(found).value();
    }
    std::string hint = build_memory_query_hint(in.display_content, in.history);
    log_turn_step(turn.request_id, "setup_begin");
    auto setup = run_setup_on_pool({in.mode, in.session_id, turn.workspace, hint, in.attachments,
                                    turn.character, !from_unlisted_sender(turn.request->source)});
    if (!setup.ok()) return EarlyEnding{Ending::SetupRefused, setup.error()};
    log_turn_step(turn.request_id, "setup_done");
    turn.setup = std::move(setup).value();

    RouteSources sources{.role = in.role, .request_binding = turn.request->model_binding};
    if (turn.character) sources.owner_binding = character_binding(*turn.character);
    auto route = resolve_route(sources, turn.setup.providers);
    if (!route) {
        const config::types::ModelRoleBinding& binding =
            turn.setup.active.get_role_with_store(in.role, turn.setup.providers);
        if (binding.is_available(turn.setup.providers))
            return EarlyEnding{Ending::RouteRefused, std::string(kRouteUnresolved)};
        return EarlyEnding{Ending::ModelUnconfigured, {}};
    }
    turn.route = std::move(*route);
    turn.model_name = trimmed_non_blank(turn.route.model_id);

    const config::unified::VexaloConfig& config = turn.setup.config;
    turn.plan_mode = turn.request->plan_mode.value_or(false) && turn.agent();
    progress.conversation = first_conversation(turn);
    turn.summarization = summarization::load_summarization_config();
    progress.trace = start_trace(turn);
    turn.approval_timeout_secs = approval_timeout_from(config.general.approval_timeout_secs);
    turn.max_tool_rounds = std::max<std::uint64_t>(config.general.max_steps, 1);
    for (const auto& pet : config.agent.pet_agents)
        if (auto item = character::pets::pet_agent_to_item(pet)) turn.pets.push_back(std::move(*item));

    if (turn.agent() && turn.route.protocol == config::types::ApiProtocol::OpenAIResponse)
        return EarlyEnding{Ending::ProtocolUnsupported, std::string(kProtocolUnsupported)};
    if (turn.agent()) {
        // The first round need not wait for the disk: the task record is written meanwhile.
        progress.started_task =
            session::StartedTask::begin(in.session_id, in.mode, in.display_content, turn.workspace_text);
        offer_tools(turn);
    }
    turn.offered_tools = offered_tool_names(turn.tools);
    if (turn.tools && !turn.tools->empty()) turn.written_tools = llm::write_tools(*turn.tools);

    progress.tool_context.working_directory = turn.workspace_text;
    progress.tool_context.character_id = in.character_id.value_or("vexalo");
    progress.tool_context.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    log_turn_step(turn.request_id, "prepared");
    return std::nullopt;
}

}  // namespace

llm::ChatMessage tool_message(const std::string& call_id, std::string content) {
    ChatMessage m;
    m.role = "tool";
    m.content = std::move(content);
    m.tool_call_id = call_id;
    return m;
}

TurnOutcome run_turn(const TurnRequest& turn_request, TurnSink& sink) {
    auto begun = begin_chat_stream_turn(turn_request.chat);
    if (auto* refused = std::get_if<TurnOutcome>(&begun)) return std::move(*refused);
    StreamTurnStart& start = std::get<StreamTurnStart>(begun);

    TurnInput turn(sink);
    TurnProgress progress;
    turn.app = turn_request.app;
    turn.request = &turn_request.chat;
    turn.request_id = std::move(start.request_id);
    turn.input = std::move(start.input);

    auto workspace = ensure_session_workspace_dir(turn.input.session_id);
    if (!workspace.ok()) return finish(turn, progress, Ending::WorkspaceRefused, workspace.error());
    turn.workspace = *workspace;
    turn.workspace_text = util::utf8_lossy(turn.workspace.string());
    log_turn_step(turn.request_id, "workspace_ready");

    auto registered = register_stream_cancellation(turn.request_id);
    if (!registered.ok()) return finish(turn, progress, Ending::SetupRefused, registered.error());
    // Released in this order whichever way the turn returns: the cancellation entry, then the
    // request's runtime command approvals.
    ToolApprovalRequestGuard approvals_guard(turn.request_id);
    StreamCancellation cancellation = std::move(registered).value();
    turn.cancel = cancellation.receiver;

    if (auto early = prepare_turn(turn, progress)) return finish(turn, progress, early->ending, early->error);
    return run_rounds(std::as_const(turn), std::move(progress));
}

}  // namespace engine
