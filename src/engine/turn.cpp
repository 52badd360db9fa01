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
#include "engine/events.hpp"
#include "engine/memory_maintenance.hpp"
#include "engine/prompts.hpp"
#include "engine/stream_cancellation.hpp"
#include "engine/support.hpp"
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

std::optional<std::string> trimmed_non_blank(std::string_view text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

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

// The failure record of a refused turn; its working folder is known once it was created.
ChatFailure refusal_of(const TurnInput& turn, Ending ending, const std::string& error) {
    ChatFailure failure =
        failure_of_turn("chat_assistant_stream", turn.request_id, *turn.request, turn.input);
    failure.outcome = std::string(outcome_name(ending));
    failure.error_text = error;
    if (!turn.workspace_text.empty()) failure.project_path = turn.workspace_text;
    return failure;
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
            std::string message = "抱歉，调用模型时出现错误：" + error;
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

// The reply is lent to the stored record and handed back, not copied. A failed turn's reply is
// stored marked as such; one decided before the rounds carries nothing else.
util::Result<std::string> store_exchange(const TurnInput& turn, const TurnProgress& progress,
                                         std::string& reply, Ending ending) {
    const bool answered = ending != Ending::Cancelled && ending != Ending::RoundLimit;
    const bool failed = ending != Ending::Success && ending != Ending::Cancelled;
    std::optional<app::Json> extra;
    if (!before_rounds(ending))
        extra = merge_usage_tokens_into_extra(build_persisted_assistant_segments_extra(progress.segments),
                                              progress.prompt_tokens, progress.completion_tokens,
                                              turn.model_name);
    if (failed) extra = session::with_failed_mark(std::move(extra));
    session::Exchange exchange{
        .session_id = turn.input.session_id,
        .user_text = user_record_content(turn.input.display_content, turn.input.attachments),
        .assistant_text = std::move(reply),
        .project_path = turn.workspace_text,
        .source = turn.input.source,
        .assistant_extra = std::move(extra)};
    // A stored answered turn marks the session done; a stopped or cut-off one leaves it open.
    auto stored = session::record_exchange_lending_reply(
        exchange, answered ? session::Completion::MarkDone : session::Completion::KeepOpen);
    reply = std::move(exchange.assistant_text);
    return stored;
}

// The usage record counts the reply's characters; it borrows the reply and hands it back.
void record_usage(const TurnInput& turn, const TurnProgress& progress, Ending ending,
                  const std::string& error, const std::string& session_id, std::string& reply) {
    ChatUsage usage;
    usage.command = "chat_assistant_stream";
    usage.outcome = std::string(outcome_name(ending));
    usage.requested_role = turn.input.role;
    usage.mode = turn.input.mode;
    usage.session_id = session_id;
    usage.request_id = turn.request_id;
    usage.source = turn.request->source;
    usage.user_text = turn.input.display_content;
    usage.assistant_text = std::move(reply);
    usage.attachments_count = turn.input.attachments.size();
    // Without a configured model there is no route to name.
    if (ending != Ending::ModelUnconfigured) usage.endpoint = turn.route;
    usage.prompt_tokens = progress.prompt_tokens;
    usage.completion_tokens = progress.completion_tokens;
    if (ending == Ending::ModelError || ending == Ending::ProtocolUnsupported) usage.error_message = error;
    if (ending == Ending::RoundLimit) usage.error_message = "达到工具调用上限";
    if (ending == Ending::ModelUnconfigured) usage.error_message = std::string(kNoModelError);
    record_chat_usage_event(usage);
    reply = std::move(usage.assistant_text);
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

ChatAssistantResponse response_of(const TurnInput& turn, const TurnProgress& progress, std::string reply,
                                  const std::string& session_id) {
    ChatAssistantResponse r;
    r.reply = std::move(reply);
    r.mode = turn.input.mode;
    r.session_id = session_id;
    r.model = turn.model_name;
    r.usage_prompt_tokens = progress.prompt_tokens;
    r.usage_completion_tokens = progress.completion_tokens;
    return r;
}

// Every ending of a turn: stores the exchange, records usage and closes the trace once. `error` is
// the model's error (ModelError), the refusal's text, or the unsupported protocol's answer. A
// refusal is stored by the failure record the single answer shares.
TurnOutcome finish(const TurnInput& turn, TurnProgress& progress, Ending ending,
                   const std::string& error = {}) {
    // Nothing of the ending reaches the disk, nor is reported, before the start's records are there.
    settle_started_task(turn, progress);
    if (is_refusal(ending)) return persist_chat_failure_response(refusal_of(turn, ending, error));
    // The closing task status and the stored exchange both rewrite the session's two records; each
    // reaches the disk once, in its last version, before anything reports the end.
    session::RecordBatch records(turn.input.session_id);
    std::string reply = close_turn(turn, progress, ending, error);
    auto stored = store_exchange(turn, progress, reply, ending);
    session::RecordBatch::Written written = records.commit();
    log_task_failure("更新任务状态失败", turn, written.task, true);
    if (stored.ok() && !written.state.ok()) stored = written.state.take_error();
    if (!stored.ok()) {
        std::string text = "保存会话失败: " + stored.error();
        if (ending == Ending::Success) emit_stream_error(turn.sink, turn.request_id, text);
        if (ending == Ending::Cancelled)
            logging::error(kLogTarget, "保存已取消会话失败",
                           {{"request_id", turn.request_id}, {"error", stored.error()}});
        return TurnOutcome::failed(std::move(text));
    }
    record_usage(turn, progress, ending, error, *stored, reply);
    if (ending == Ending::Success) {
        emit_stream_done(turn.sink, turn.request_id);
        queue_turn_maintenance(turn_maintenance(turn.input.mode, *stored, turn.input.display_content, reply,
                                                turn.workspace_text, turn.input.character_id,
                                                turn.request ? turn.request->source : std::nullopt));
    }
    // The trace is written from the first round on; an ending before it has nothing to write.
    if (!before_rounds(ending)) {
        progress.trace.record("finish", ending_trace(turn, progress, ending, error, reply));
        progress.trace.flush();
    }
    ChatAssistantResponse response = response_of(turn, progress, std::move(reply), *stored);
    switch (ending) {
        case Ending::ModelError:
            return TurnOutcome::failed_with("调用模型时出现错误: " + error, std::move(response));
        case Ending::RoundLimit:
            return TurnOutcome::failed_with(
                "达到工具调用上限（" + std::to_string(turn.max_tool_rounds) + " 轮）", std::move(response));
        case Ending::ModelUnconfigured:
            return TurnOutcome::failed_with(std::string(kNoModelError), std::move(response));
        case Ending::ProtocolUnsupported:
            return TurnOutcome::failed_with(error, std::move(response));
        case Ending::Cancelled:
            response.cancelled = true;
            return TurnOutcome::succeeded(std::move(response));
        case Ending::Success:
        case Ending::WorkspaceRefused:
        case Ending::SetupRefused:
        case Ending::RouteRefused:
            break;
    }
    return TurnOutcome::succeeded(std::move(response));
}

// The ending a round's tool calls lead to. A stop asked for meanwhile wins over the others.
TurnOutcome finish_after(const TurnInput& turn, TurnProgress& progress, RoundNext next) {
    if (next == RoundNext::Stopped || turn.cancel.get()) return finish(turn, progress, Ending::Cancelled);
    if (next == RoundNext::RoundLimit) return finish(turn, progress, Ending::RoundLimit);
    return finish(turn, progress, Ending::Success);
}

// ---- summarising a long history ----

std::string role_label(const std::string& role) {
    if (role == "assistant") return "助手";
    if (role == "user") return "用户";
    if (role == "tool") return "工具结果";
    return role;
}

void summarise_if_long(const TurnInput& turn, TurnProgress& progress) {
    // Asked before every round: the messages are counted first and copied only for a summary.
    const auto other_count =
        static_cast<std::size_t>(std::count_if(progress.conversation.begin(), progress.conversation.end(),
                                               [](const ChatMessage& m) { return m.role != "system"; }));
    if (other_count <= turn.summarization.max_messages) return;
    if (other_count <= turn.summarization.keep_recent) return;
    std::vector<ChatMessage> system_messages, others;
    for (const ChatMessage& m : progress.conversation)
        (m.role == "system" ? system_messages : others).push_back(m);
    std::size_t split = summarization::find_safe_split_point(
        others, others.size() - static_cast<std::size_t>(turn.summarization.keep_recent));

    std::string text;
    for (std::size_t i = 0; i < split; ++i) {
        const ChatMessage& m = others[i];
        if (!m.content.empty()) text += "[" + role_label(m.role) + "]: " + first_chars(m.content, 500) + "\n";
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls)
                text += "[助手调用工具]: " + c.name + "(" + first_chars(c.arguments, 100) + ")\n";
    }
    text = first_chars(text, 8000);

    std::vector<ChatMessage> request{ChatMessage::system(std::string(kSummaryInstruction)),
                                     ChatMessage::user("请摘要以下对话历史：\n\n" + text)};
    llm::CancelReceiver never_cancelled;
    auto answer = llm::call_llm_stream_with_config(
        turn.route.base_url, turn.route.api_key, turn.route.model_id, turn.route.custom_headers,
        turn.route.protocol, request, [](const std::string&) {}, never_cancelled);
    std::string failure;
    if (!answer.ok()) {
        failure = "生成摘要失败: " + answer.error();
    } else if (util::is_blank(answer->content)) {
        failure = "摘要生成结果为空";
    }
    if (!failure.empty()) {
        logging::warn(kLogTarget, "对话摘要失败（非致命）: " + failure, {{"request_id", turn.request_id}});
        return;
    }

    std::vector<ChatMessage> shortened = std::move(system_messages);
    shortened.push_back(ChatMessage::user("以下是之前对话的摘要：\n\n" + util::trim_copy(answer->content)));
    for (std::size_t i = split; i < others.size(); ++i) shortened.push_back(std::move(others[i]));
    progress.conversation = std::move(shortened);

    if (turn.plan_mode && !progress.todos.empty()) {
        bool still_visible = false;
        for (const ChatMessage& m : progress.conversation)
            if (m.role == "assistant" && m.tool_calls)
                for (const auto& c : *m.tool_calls) still_visible = still_visible || c.name == "write_todos";
        if (!still_visible) {
            std::string reminder(kPlanListReminder);
            for (std::size_t i = 0; i < progress.todos.size(); ++i) {
                if (i > 0) reminder += "\n";
                const auto& t = progress.todos[i];
                reminder += "- [" + t.id + "] " + t.content + " (" + t.status + ")";
            }
            progress.conversation.push_back(ChatMessage::user(std::move(reminder)));
        }
    }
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
        progress.pending_text += piece;
        flush_pending_stream_chunk(turn.sink, turn.request_id, progress.pending_text, progress.last_send,
                                   false);
    };
    // The round's text collects in `round_text` (kept when the round is stopped) and moves into
    // the result when the round succeeds, so the answer is held once while it streams.
    llm::StreamOptions options;
    options.text = &progress.round_text;
    if (!turn.written_tools.empty()) options.written_tools = &turn.written_tools;
    auto result = llm::call_llm_stream_with_config(
        turn.route.base_url, turn.route.api_key, turn.route.model_id, turn.route.custom_headers,
        turn.route.protocol, progress.conversation, on_text, turn.cancel, turn.tools, options);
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
                               {"content_preview", first_chars(round.content, 500)},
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
        if (turn.agent() && turn.summarization.enabled) summarise_if_long(turn, progress);
        auto result = stream_round(turn, progress);
        if (!result.ok()) {
            if (result.kind() != util::ErrorKind::Cancelled && !turn.cancel.get())
                return finish(turn, progress, Ending::ModelError, result.error());
            // The page has shown what the stopped round streamed; the stored answer keeps it.
            if (!progress.round_text.empty()) {
                if (has_tool_call_segment(progress.segments))
                    append_persisted_text_segment(progress.segments, progress.round_text);
                progress.reply_parts.push_back(std::move(progress.round_text));
            }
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

// The route: the request's binding, else the character's, else the role's endpoint.
std::optional<llm::RoleEndpointConfig> resolve_route(const TurnInput& turn) {
    const ChatAssistantRequest& request = *turn.request;
    const std::string& role = turn.input.role;
    std::optional<llm::RoleEndpointConfig> route;
    if (request.model_binding)
        route = resolve_explicit_chat_model_endpoint(role, request.model_binding, turn.setup.providers);
    if (!route && turn.character && turn.character->has_model_binding()) {
        route = resolve_explicit_chat_model_endpoint(
            role,
            ChatModelBindingRequest{turn.character->model_provider_id, turn.character->model_protocol,
                                    turn.character->model_id},
            turn.setup.providers);
    }
    if (!route) {
        auto role_endpoint = llm::resolve_role_endpoint(role);
        if (role_endpoint.ok()) route = std::move(role_endpoint).value();
    }
    return route;
}

// The conversation the first round sends: the system prompt with the instructions of the mode, the
// kept history, and the user's message with its attachments.
std::vector<ChatMessage> first_conversation(const TurnInput& turn) {
    const ValidatedChatInput& in = turn.input;
    std::vector<ChatMessage> conversation;
    std::string system_prompt = turn.setup.system_prompt;
    if (turn.plan_mode) system_prompt += kTodoInstructions;
    if (turn.agent()) system_prompt += kClarificationInstructions;
    conversation.push_back(ChatMessage::system(std::move(system_prompt)));
    for (const session::HistoryMessage& m : in.history) {
        if (m.role == "user") {
            conversation.push_back(ChatMessage::user(m.content));
        } else if (m.role == "assistant") {
            conversation.push_back(ChatMessage::assistant(m.content));
        }
    }
    conversation.push_back(ChatMessage::user(in.content + turn.setup.attachment_text));
    return conversation;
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
    auto setup = run_setup_on_pool({in.mode, in.session_id, turn.workspace, hint, in.attachments,
                                    turn.character, !from_unlisted_sender(turn.request->source)});
    if (!setup.ok()) return EarlyEnding{Ending::SetupRefused, setup.error()};
    turn.setup = std::move(setup).value();

    auto route = resolve_route(turn);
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
        if (auto item = pets::pet_agent_to_item(pet)) turn.pets.push_back(std::move(*item));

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
