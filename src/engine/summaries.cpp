/*
 * Replaces older conversation messages with a model-written summary, along two paths that share
 * the speaker labels, the request shape and the streamed question. Inside a turn the messages in
 * memory are split, the older part is summarised, and the conversation is swapped only once a
 * usable answer has arrived. For a stored session a range of log positions becomes a bounded
 * transcript, and the summary is saved with the position it reaches. The next compression starts
 * from that position, so the transcript and the saved index must agree.
 */
#include "engine/summaries.hpp"

#include <algorithm>

#include "engine/conversation.hpp"
#include "engine/prompts.hpp"
#include "engine/turn_state.hpp"
#include "logging/logging.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace engine {

namespace {

using llm::ChatMessage;

// Taken per message, so that one long message cannot fill the transcript. A full user line is 807
// characters with label and newline, so 14 of them fit into 12000 when no earlier summary precedes
// them.
constexpr std::size_t kCompressionBodyLimit = 800;
constexpr std::size_t kTranscriptLimit = 12000;
constexpr std::uint32_t kDefaultPairs = 3;
constexpr std::uint32_t kMaxPairs = 20;

const char* const kCompressionPrompt =
    "你是一个对话摘要助手。请将以下对话历史压缩为一段简洁但信息完整的摘要，保留所有关键信息、决策、代码修改、"
    "文件路径和上下文。摘要应该让后续对话能够无缝继续。用中文回复。不要遗漏重要的技术细节。";

std::string speaker_label(const std::string& role) {
    if (role == "assistant") return "助手";
    if (role == "user") return "用户";
    if (role == "tool") return "工具结果";
    return role;
}

// What both summarisers send: their instruction, then the transcript to summarise.
std::vector<ChatMessage> summary_request(std::string instruction, const std::string& transcript) {
    return {ChatMessage::system(std::move(instruction)), ChatMessage::user("请摘要以下对话历史：\n\n" + transcript)};
}

// A summary is asked streamed and without tools. The one inside a turn stops with the turn; the
// stream's idle limit still ends a silent provider.
util::Result<ModelAnswer> ask_summary(const llm::ResolvedEndpoint& route, const std::vector<ChatMessage>& request,
                                      const llm::CancelReceiver& cancel = {}) {
    return ask_model(route, request, AskPolicy{.cancel = cancel});
}

// Content that is not a string is written as compact JSON; the replace handler substitutes invalid
// UTF-8, where the default one would throw.
std::string compression_body(const app::Json& content) {
    std::string text = content.is_string()
                           ? content.get<std::string>()
                           : content.dump(-1, ' ', false, app::Json::error_handler_t::replace);
    return util::first_code_points(text, kCompressionBodyLimit);
}

}  // namespace

// ---- inside a turn ----

void summarise_if_long(const TurnInput& turn, TurnProgress& progress) {
    // Asked before every round: the messages are counted first and copied only for a summary.
    const auto other_count =
        static_cast<std::size_t>(std::count_if(progress.conversation.begin(), progress.conversation.end(),
                                               [](const ChatMessage& m) { return m.role != "system"; }));
    if (other_count <= turn.summarization.max_messages) return;
    // Guards the unsigned subtraction below, which would wrap. With a limit of 10, 20 to keep and
    // 15 messages, the check above lets the call through and this one returns.
    if (other_count <= turn.summarization.keep_recent) return;
    std::vector<ChatMessage> system_messages, others;
    // System messages stay out of the summary and are put back first, so one from the middle moves
    // ahead of the rest.
    for (const ChatMessage& m : progress.conversation)
        (m.role == "system" ? system_messages : others).push_back(m);
    std::size_t split = summarization::find_safe_split_point(
        others, others.size() - static_cast<std::size_t>(turn.summarization.keep_recent));

    std::string text;
    for (std::size_t i = 0; i < split; ++i) {
        const ChatMessage& m = others[i];
        if (!m.content.empty()) text += "[" + speaker_label(m.role) + "]: " + util::first_code_points(m.content, 500) + "\n";
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls)
                text += "[助手调用工具]: " + c.name + "(" + util::first_code_points(c.arguments, 100) + ")\n";
    }
    text = util::first_code_points(text, 8000);

    progress.summary_requests += 1;
    auto answer = ask_summary(turn.route, summary_request(std::string(kSummaryInstruction), text), turn.cancel);
    // A stop during the summary ends the turn at its next check; the conversation stays whole.
    if (turn.cancel.get()) return;
    std::string failure;
    if (!answer.ok()) {
        failure = "生成摘要失败: " + answer.error();
    } else if (util::is_blank(answer->result.content)) {
        failure = "摘要生成结果为空";
    }
    // Only copies were touched up to here, so after a failed or blank answer progress.conversation
    // is still whole.
    if (!failure.empty()) {
        logging::warn(kLogTarget, "对话摘要失败（非致命）: " + failure, {{"request_id", turn.request_id}});
        return;
    }

    std::vector<ChatMessage> shortened = std::move(system_messages);
    shortened.push_back(
        ChatMessage::user("以下是之前对话的摘要：\n\n" + util::trim_copy(answer->result.content)));
    for (std::size_t i = split; i < others.size(); ++i) shortened.push_back(std::move(others[i]));
    progress.conversation = std::move(shortened);

    // The call that wrote the task list may have gone into the summary. This scan therefore needs
    // the shortened conversation, and the list is added again only when no write_todos call is
    // left in it.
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

// ---- the stored log ----

CompressionTranscript build_compression_transcript(const std::vector<session::SessionMessage>& messages,
                                                   std::size_t begin, std::size_t split,
                                                   const session::ContextCompression* previous) {
    CompressionTranscript out;
    if (previous) out.text = "[之前的压缩摘要]:\n" + previous->summary + "\n\n[后续新对话]:\n";
    std::size_t length = util::count_code_points(out.text);
    // Nothing is covered until a whole line has fitted; an earlier summary longer than the limit
    // skips the loop and leaves this at begin.
    out.covered_end = begin;
    // Lines past the limit would be cut away anyway, so building stops at the first one that does
    // not fit whole.
    for (std::size_t i = begin; i < split && length <= kTranscriptLimit; ++i) {
        // A failed turn's reply is an error text, not part of the conversation.
        std::string body =
            session::is_failed_reply(messages[i]) ? std::string() : compression_body(messages[i].content);
        // An empty body adds no line, yet its message still counts as covered, so a failed reply
        // does not hold the position back.
        if (!body.empty()) {
            std::string line = "[" + speaker_label(messages[i].role) + "]: " + body + "\n";
            length += util::count_code_points(line);
            out.text += line;
            // Leaving before covered_end moves keeps the cut message uncovered. From a length of
            // 11900, a line of 807 gives 12707: the final cut keeps its first 100 characters, and
            // covered_end stays at this message's position.
            if (length > kTranscriptLimit) break;
        }
        out.covered_end = i + 1;
    }
    if (length > kTranscriptLimit) out.text = util::first_code_points(out.text, kTranscriptLimit);
    return out;
}

util::Result<ContextCompressionDone> compress_session_context(std::string_view session_id,
                                                              std::optional<std::uint32_t> keep_recent_pairs) {
    std::string id = util::trim_copy(session_id);
    if (id.empty()) return util::err("session_id 不能为空");
    auto record = session::get_session(id);
    if (!record) return util::err("会话未找到: " + id);
    auto messages = session::read_session_messages(id);
    if (messages.empty()) return util::err("会话没有消息，无需压缩");

    // A pair counts as two messages whatever their roles: the default keeps 6, a wish for 0 keeps
    // 2 and one for 50 keeps 40.
    std::size_t keep = 2 * std::clamp<std::uint32_t>(keep_recent_pairs.value_or(kDefaultPairs), 1, kMaxPairs);
    std::vector<std::size_t> conversation;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].role != "system") conversation.push_back(i);
    if (conversation.size() <= keep) return util::err("消息数量不足，无需压缩");
    // The log position of the first message to keep. With a system message at 0 and nine others at
    // 1 to 9, keeping 6 picks conversation[3], so split is 4 and positions 0 to 3 lie before it.
    std::size_t split = conversation[conversation.size() - keep];

    const session::ContextCompression* previous =
        record->context_compression ? &*record->context_compression : nullptr;
    std::size_t begin = previous ? previous->compressed_up_to_message_index : 0;
    // Reached when the stored summary already covers everything older than the messages to keep.
    if (split <= begin) return util::err("没有新的消息需要压缩");

    CompressionTranscript transcript = build_compression_transcript(messages, begin, split, previous);

    // The fast role's route; the general one when fast cannot be resolved at all.
    std::optional<llm::ResolvedEndpoint> route = resolve_route({.role = "fast"});
    if (!route) route = resolve_route({.role = "general"});
    if (!route) return util::err("未配置可用模型，无法执行压缩");

    auto answer = ask_summary(*route, summary_request(kCompressionPrompt, transcript.text));
    if (!answer.ok()) return util::prefixed("压缩失败: ", answer.take_error());
    if (util::is_blank(answer->result.content)) return util::err("压缩结果为空");

    // The record covers the messages the model was shown: normally every one before the split; when
    // the transcript cut dropped the newest lines, only those before the first line it dropped.
    std::size_t covered = transcript.covered_end;
    // Totals continue from the earlier record. Starting at begin avoids counting a message twice,
    // and stopping at covered leaves a dropped message's tokens for the run that summarises it.
    std::uint64_t prompt = previous ? previous->total_compressed_prompt_tokens.value_or(0) : 0;
    std::uint64_t completion = previous ? previous->total_compressed_completion_tokens.value_or(0) : 0;
    for (std::size_t i = begin; i < covered; ++i) {
        const session::ReplyKeys usage = session::reply_keys_of(messages[i]);
        prompt += usage.prompt_tokens.value_or(0);
        completion += usage.completion_tokens.value_or(0);
    }

    session::ContextCompression compression;
    compression.summary = std::move(answer->result.content);
    compression.compressed_up_to_message_index = static_cast<std::uint32_t>(covered);
    compression.compressed_at = util::time_format::rfc3339_utc_now();
    compression.total_compressed_prompt_tokens = prompt;
    compression.total_compressed_completion_tokens = completion;
    // Saving is the last step that can fail, so the earlier returns store nothing. The summary is
    // moved out only after this call has used it.
    if (auto saved = session::update_context_compression(id, compression); !saved.ok())
        return util::prefixed("保存压缩信息失败: ", saved.take_error());
    return ContextCompressionDone{std::move(compression.summary), compression.compressed_up_to_message_index,
                                  prompt, completion};
}

}  // namespace engine
