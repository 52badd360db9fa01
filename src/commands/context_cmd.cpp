// compress_session_context: the older part of a session's log condensed into one summary by the fast
// model (general when fast is not usable), stored in the session record with the position it covers
// and the token usage of the covered messages.
#include "commands/context_cmd.hpp"

#include <algorithm>

#include "app/json_fields.hpp"
#include "llm/llm.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace commands::context {

namespace {

constexpr std::size_t kBodyLimit = 800;
constexpr std::size_t kTranscriptLimit = 12000;
constexpr std::uint32_t kDefaultPairs = 3;
constexpr std::uint32_t kMaxPairs = 20;

const char* const kSystemPrompt =
    "你是一个对话摘要助手。请将以下对话历史压缩为一段简洁但信息完整的摘要，保留所有关键信息、决策、代码修改、"
    "文件路径和上下文。摘要应该让后续对话能够无缝继续。用中文回复。不要遗漏重要的技术细节。";

// The first `n` code points of `text` (the whole text when it is shorter).
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count) util::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::string label_of(const std::string& role) {
    if (role == "user") return "用户";
    if (role == "assistant") return "助手";
    if (role == "tool") return "工具结果";
    return role;
}

std::string body_of(const app::Json& content) {
    std::string text = content.is_string()
                           ? content.get<std::string>()
                           : content.dump(-1, ' ', false, app::Json::error_handler_t::replace);
    return first_chars(text, kBodyLimit);
}

}  // namespace

util::Result<CompressContextRequest> read_compress_context_request(const app::Json& value) {
    app::Json object;
    const app::Json* fields_of = &value;
    if (value.is_array()) {
        if (value.size() != 2)
            return util::err("invalid length " + std::to_string(value.size()) +
                             ", expected struct CompressContextRequest with 2 elements");
        object = app::Json{{"session_id", value[0]}, {"keep_recent_pairs", value[1]}};
        fields_of = &object;
    }
    app::JsonFields f(*fields_of, "CompressContextRequest");
    CompressContextRequest r;
    r.session_id = f.text("session_id");
    if (auto pairs = f.opt_unsigned("keep_recent_pairs", UINT32_MAX))
        r.keep_recent_pairs = static_cast<std::uint32_t>(*pairs);
    if (!f.ok()) return f.error();
    return r;
}

CompressionTranscript build_compression_transcript(const std::vector<session::SessionMessage>& messages,
                                                   std::size_t begin, std::size_t split,
                                                   const session::ContextCompression* previous) {
    CompressionTranscript out;
    if (previous) out.text = "[之前的压缩摘要]:\n" + previous->summary + "\n\n[后续新对话]:\n";
    std::size_t length = util::count_code_points(out.text);
    out.covered_end = begin;
    // Lines past the limit would be cut away anyway, so building stops at the first one that does
    // not fit whole.
    for (std::size_t i = begin; i < split && length <= kTranscriptLimit; ++i) {
        // A failed turn's reply is an error text, not part of the conversation.
        std::string body = session::is_failed_reply(messages[i]) ? std::string() : body_of(messages[i].content);
        if (!body.empty()) {
            std::string line = "[" + label_of(messages[i].role) + "]: " + body + "\n";
            length += util::count_code_points(line);
            out.text += line;
            if (length > kTranscriptLimit) break;
        }
        out.covered_end = i + 1;
    }
    if (length > kTranscriptLimit) out.text = first_chars(out.text, kTranscriptLimit);
    return out;
}

app::ApiResponse compress_session_context(const CompressContextRequest& req) {
    using app::ApiResponse;
    std::string id = util::trim_copy(req.session_id);
    if (id.empty()) return ApiResponse::error_text("session_id 不能为空");
    auto record = session::get_session(id);
    if (!record) return ApiResponse::error_text("会话未找到: " + id);
    auto messages = session::read_session_messages(id);
    if (messages.empty()) return ApiResponse::error_text("会话没有消息，无需压缩");

    std::size_t keep =
        2 * std::clamp<std::uint32_t>(req.keep_recent_pairs.value_or(kDefaultPairs), 1, kMaxPairs);
    std::vector<std::size_t> conversation;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].role != "system") conversation.push_back(i);
    if (conversation.size() <= keep) return ApiResponse::error_text("消息数量不足，无需压缩");
    std::size_t split = conversation[conversation.size() - keep];

    const session::ContextCompression* previous =
        record->context_compression ? &*record->context_compression : nullptr;
    std::size_t begin = previous ? previous->compressed_up_to_message_index : 0;
    if (split <= begin) return ApiResponse::error_text("没有新的消息需要压缩");

    CompressionTranscript transcript = build_compression_transcript(messages, begin, split, previous);

    auto endpoint = llm::resolve_role_endpoint("fast");
    if (!endpoint.ok()) endpoint = llm::resolve_role_endpoint("general");
    if (!endpoint.ok()) return ApiResponse::error_text("未配置可用模型，无法执行压缩");

    std::vector<llm::ChatMessage> request = {
        llm::ChatMessage::system(kSystemPrompt),
        llm::ChatMessage::user("请摘要以下对话历史：\n\n" + transcript.text),
    };
    // A watch without a writer: nothing can cancel a compression; the stream's idle limit still ends
    // a silent provider.
    llm::CancelReceiver never_cancelled;
    auto answer = llm::call_llm_stream_with_config(
        endpoint->base_url, endpoint->api_key, endpoint->model_id, endpoint->custom_headers,
        endpoint->protocol, request, [](const std::string&) {}, never_cancelled);
    if (!answer.ok()) return ApiResponse::error_text("压缩失败: " + answer.error());
    if (util::is_blank(answer->content)) return ApiResponse::error_text("压缩结果为空");

    // The record covers the messages the model was shown: normally every one before the split; when
    // the transcript cut dropped the newest lines, only those before the first line it dropped.
    std::size_t covered = transcript.covered_end;
    std::uint64_t prompt = previous ? previous->total_compressed_prompt_tokens.value_or(0) : 0;
    std::uint64_t completion = previous ? previous->total_compressed_completion_tokens.value_or(0) : 0;
    for (std::size_t i = begin; i < covered; ++i) {
        prompt += session::message_usage_value(messages[i], "usage_prompt_tokens");
        completion += session::message_usage_value(messages[i], "usage_completion_tokens");
    }

    session::ContextCompression compression;
    compression.summary = answer->content;
    compression.compressed_up_to_message_index = static_cast<std::uint32_t>(covered);
    compression.compressed_at = util::time_format::rfc3339_utc_now();
    compression.total_compressed_prompt_tokens = prompt;
    compression.total_compressed_completion_tokens = completion;
    if (auto saved = session::update_context_compression(id, compression); !saved.ok())
        return ApiResponse::error_text("保存压缩信息失败: " + saved.error());

    app::OrderedJson data = app::OrderedJson::object();
    data["success"] = true;
    data["summary"] = compression.summary;
    data["compressed_up_to_message_index"] = compression.compressed_up_to_message_index;
    data["total_prompt_tokens"] = prompt;
    data["total_completion_tokens"] = completion;
    return ApiResponse::success(std::move(data));
}

}  // namespace commands::context
