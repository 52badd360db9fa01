#include "engine/chat.hpp"
#include "home/home.hpp"
#include "engine/memory_maintenance.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "app/json_fields.hpp"
#include "character/character.hpp"
#include "config/protocol_parse.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "engine/segments.hpp"
#include "engine/support.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn_helpers.hpp"
#include "file_manager/file_manager.hpp"
#include "logging/logging.hpp"
#include "session/task.hpp"
#include "stats/stat.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChatLogTarget = "vexalo_work_lib::commands::chat";
constexpr std::size_t kMaxContentChars = 20000;
constexpr std::size_t kMaxHistoryMessageChars = 4000;
constexpr std::size_t kMaxHistoryMessages = 40;
constexpr std::size_t kMaxHistoryChars = 40000;
constexpr std::size_t kMaxAttachments = 12;
constexpr std::uintmax_t kMaxAttachmentBytes = 102400;
constexpr std::uintmax_t kMaxAttachmentTotalBytes = 307200;

constexpr std::string_view kAgentRefusal =
    "当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。";

std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

std::string cut_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) util::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_optional(const std::optional<std::string>& value, std::size_t max) {
    if (!value) return std::nullopt;
    std::string out = util::trim_to_max_chars(*value, max);
    if (out.empty()) return std::nullopt;
    return out;
}

std::uint32_t saturating_u32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Refuses a key that is present with null where the record gives a default for an absent one.
void refuse_null(app::JsonFields& f, const app::Json& value, std::string_view key,
                 std::string_view expected) {
    if (!value.is_object()) return;
    auto it = value.find(key);
    if (it != value.end() && it->is_null())
        f.fail(key, "invalid type: null, expected " + std::string(expected));
}

}  // namespace

// ---- records ----

util::Result<ChatModelBindingRequest> read_chat_model_binding_request(const app::Json& value) {
    app::JsonFields f(value, "ChatModelBindingRequest");
    ChatModelBindingRequest out;
    out.provider_id = f.text("provider_id");
    out.protocol = f.text("protocol");
    out.model_id = f.text("model_id");
    if (!f.ok()) return f.error();
    return out;
}

util::Result<HistoryMessage> read_history_message(const app::Json& value) {
    app::JsonFields f(value, "HistoryMessage");
    HistoryMessage out;
    out.role = f.text("role");
    out.content = f.text("content");
    if (!f.ok()) return f.error();
    return out;
}

util::Result<ChatSourceContext> read_chat_source_context(const app::Json& value) {
    app::JsonFields f(value, "ChatSourceContext");
    ChatSourceContext out;
    out.source = f.opt_text("source");
    out.source_label = f.opt_text("source_label");
    out.source_platform = f.opt_text("source_platform");
    out.source_chat_id = f.opt_text("source_chat_id");
    out.source_message_id = f.opt_text("source_message_id");
    out.source_event_id = f.opt_text("source_event_id");
    out.sender_allowed = f.opt_boolean("sender_allowed");
    if (!f.ok()) return f.error();
    return out;
}

util::Result<ChatAssistantRequest> read_chat_assistant_request(const app::Json& value) {
    app::JsonFields f(value, "ChatAssistantRequest");
    refuse_null(f, value, "mode", "a string");
    refuse_null(f, value, "attachments", "a sequence");
    refuse_null(f, value, "history", "a sequence");
    ChatAssistantRequest out;
    out.content = f.text("content");
    out.display_content = f.opt_text("display_content");
    out.mode = f.opt_text("mode").value_or("");
    out.role = f.opt_text("role");
    if (const app::Json* binding = f.opt_value("model_binding")) {
        auto r = read_chat_model_binding_request(*binding);
        if (r.ok()) {
            out.model_binding = std::move(r).value();
        } else {
            f.fail("model_binding", r.error());
        }
    }
    out.attachments = f.opt_text_list("attachments").value_or(std::vector<std::string>{});
    out.session_id = f.opt_text("session_id");
    out.request_id = f.opt_text("request_id");
    if (const app::Json* history = f.opt_value("history")) {
        if (!history->is_array()) {
            f.fail("history", "invalid type: expected a sequence");
        } else {
            for (const app::Json& item : *history) {
                auto r = read_history_message(item);
                if (!r.ok()) {
                    f.fail("history", r.error());
                    break;
                }
                out.history.push_back(std::move(r).value());
            }
        }
    }
    out.character_id = f.opt_text("character_id");
    if (const app::Json* source = f.opt_value("source")) {
        auto r = read_chat_source_context(*source);
        if (r.ok()) {
            out.source = std::move(r).value();
        } else {
            f.fail("source", r.error());
        }
    }
    out.plan_mode = f.opt_boolean("plan_mode");
    if (!f.ok()) return f.error();
    return out;
}

namespace {

// The reply goes in last, into the place its key took first: the object's list of members grows
// as keys are added, and growing it copies every member (its pairs cannot be moved), a long reply
// included.
app::OrderedJson response_json(const ChatAssistantResponse& r, std::string reply) {
    app::OrderedJson out;
    out["reply"] = "";
    out["mode"] = r.mode;
    out["session_id"] = r.session_id;
    if (r.model) out["model"] = *r.model;
    if (r.cancelled) out["cancelled"] = *r.cancelled;
    if (r.usage_prompt_tokens) out["usage_prompt_tokens"] = *r.usage_prompt_tokens;
    if (r.usage_completion_tokens) out["usage_completion_tokens"] = *r.usage_completion_tokens;
    out["reply"].get_ref<std::string&>() = std::move(reply);
    return out;
}

}  // namespace

app::OrderedJson to_json(const ChatAssistantResponse& r) {
    return response_json(r, r.reply);
}

app::OrderedJson to_json(ChatAssistantResponse&& r) {
    return response_json(r, std::move(r.reply));
}

TurnOutcome TurnOutcome::succeeded(ChatAssistantResponse response) {
    return {true, std::nullopt, std::move(response)};
}

bool from_unlisted_sender(const std::optional<ChatSourceContext>& source) {
    if (!source) return false;
    if (source->sender_allowed == false) return true;
    std::string name = util::ascii_lower(util::trim(source->source.value_or("")));
    return name.ends_with("_remote") && !source->sender_allowed.value_or(false);
}

TurnOutcome TurnOutcome::failed(std::string error) {
    return {false, std::move(error), std::nullopt};
}

TurnOutcome TurnOutcome::failed_with(std::string error, ChatAssistantResponse response) {
    return {false, std::move(error), std::move(response)};
}

// ---- validation ----

util::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request) {
    ValidatedChatInput out;
    out.content = util::trim_copy(request.content);
    if (out.content.empty()) return util::err("请输入任务描述或问题");
    if (util::count_code_points(out.content) > kMaxContentChars)
        return util::err("输入内容过长，请控制在 20000 字以内");
    if (request.display_content) out.display_content = util::trim_copy(*request.display_content);
    if (out.display_content.empty()) {
        out.display_content = out.content;
    } else if (util::count_code_points(out.display_content) > kMaxContentChars) {
        return util::err("输入内容过长，请控制在 20000 字以内");
    }

    std::string mode = util::unicode_lower(request.mode);
    out.mode = mode == "chat" || mode == "dialog" ? "chat" : "agent";

    for (const HistoryMessage& m : request.history) {
        std::string role = util::ascii_lower(util::trim(m.role));
        if (role != "user" && role != "assistant") continue;
        std::string_view content = util::trim(m.content);
        if (content.empty()) continue;
        out.history.push_back({std::move(role), cut_chars(content, kMaxHistoryMessageChars)});
    }
    if (out.history.size() > kMaxHistoryMessages)
        out.history.erase(out.history.begin(), out.history.end() - kMaxHistoryMessages);
    std::size_t total = 0;
    std::vector<std::size_t> lengths;
    lengths.reserve(out.history.size());
    for (const HistoryMessage& m : out.history) {
        lengths.push_back(util::count_code_points(m.content));
        total += lengths.back();
    }
    std::size_t drop = 0;
    while (total > kMaxHistoryChars && drop < out.history.size()) {
        total -= std::min(total, lengths[drop]);
        ++drop;
    }
    out.history.erase(out.history.begin(), out.history.begin() + static_cast<std::ptrdiff_t>(drop));

    for (const std::string& path : request.attachments) {
        std::string trimmed = util::trim_copy(path);
        if (trimmed.empty()) continue;
        if (std::find(out.attachments.begin(), out.attachments.end(), trimmed) != out.attachments.end())
            continue;
        out.attachments.push_back(std::move(trimmed));
    }
    if (out.attachments.size() > kMaxAttachments)
        return util::err("附件数量过多：最多支持 12 个附件，请减少后重试");

    if (request.source && request.source->source && !util::is_blank(*request.source->source)) {
        const ChatSourceContext& s = *request.source;
        session::SessionSourceMetadata meta;
        meta.source = util::trim_to_max_chars(*s.source, 64);
        meta.source_label = clean_optional(s.source_label, 64);
        meta.source_platform = clean_optional(s.source_platform, 64);
        meta.source_chat_id = clean_optional(s.source_chat_id, 128);
        meta.source_message_id = clean_optional(s.source_message_id, 128);
        meta.source_event_id = clean_optional(s.source_event_id, 128);
        out.source = std::move(meta);
    }

    std::string default_role = out.mode == "agent" ? "pro" : "fast";
    std::string role = request.role ? util::ascii_lower(util::trim(*request.role)) : std::string();
    if (role == "pro" || role == "strong") {
        out.role = "pro";
    } else if (role == "fast" || role == "general") {
        out.role = role;
    } else {
        out.role = default_role;
    }

    if (request.character_id && !util::is_blank(*request.character_id))
        out.character_id = util::trim_copy(*request.character_id);

    std::optional<std::string> session_id;
    if (request.session_id && !util::is_blank(*request.session_id))
        session_id = util::trim_copy(*request.session_id);
    out.session_id = VX_TRY(session::resolve_session_id(session_id));
    if (out.character_id) (void)session::set_session_character_id(out.session_id, *out.character_id);
    return out;
}

std::string user_record_content(std::string_view content, const std::vector<std::string>& attachments) {
    std::string out(content);
    if (attachments.empty()) return out;
    out += "\n\n附件：";
    for (const std::string& path : attachments) {
        out += "\n• ";
        out += path;
    }
    return out;
}

// ---- working folder and attachments ----

util::Result<fs::path> ensure_session_workspace_dir(std::string_view session_id) {
    fs::path dir = home::get_vexalo_dir() / "workspace" / fs::path(std::string(session_id));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return util::err("创建会话工作目录失败 " + lossy(dir) + ": " + ec.message());
    return dir;
}

util::Result<std::vector<fs::path>> collect_attachment_allowed_roots(
    const std::optional<fs::path>& workspace_dir) {
    auto roots = file_manager::list_effective_root_paths();
    if (!roots.ok()) return util::err("读取授权目录失败: " + roots.error());
    std::vector<fs::path> out;
    for (const fs::path& root : *roots) file_manager::push_unique_path(out, root);
    if (workspace_dir) {
        std::error_code ec;
        fs::path canonical = fs::canonical(*workspace_dir, ec);
        file_manager::push_unique_path(out, ec ? *workspace_dir : canonical);
    }
    return out;
}

namespace {

std::string skip_note(const std::string& message) {
    return "[" + message + "，已跳过]";
}

// Whether the file's canonical path lies in one of the allowed roots (each compared canonically
// when it can be resolved).
bool inside_roots(const fs::path& canonical, const std::vector<fs::path>& roots) {
    std::vector<fs::path> resolved;
    resolved.reserve(roots.size());
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::path c = fs::canonical(root, ec);
        resolved.push_back(ec ? root : c);
    }
    return file_manager::path_in_roots(canonical, resolved);
}

// Whether the first bytes of a file already show that it is not UTF-8 text: a NUL byte, or bytes
// that are not UTF-8 apart from a character cut off at the end of the sample.
bool head_is_not_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.find('\0') != std::string::npos) return true;
    for (std::size_t cut = 0; cut < 4 && cut <= head.size(); ++cut) {
        if (util::is_valid_utf8(std::string_view(head).substr(0, head.size() - cut))) return false;
    }
    return true;
}

}  // namespace

util::Result<std::string> read_attachment_contents(const std::vector<std::string>& attachments,
                                                   const fs::path& workspace_dir) {
    if (attachments.empty()) return std::string();
    std::vector<std::string> blocks;
    blocks.reserve(attachments.size());
    std::uintmax_t total = 0;
    std::optional<std::vector<fs::path>> roots;  // read once, when a file first needs them

    for (const std::string& attachment : attachments) {
        fs::path path(attachment);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            blocks.push_back("[附件 " + attachment + " 无法读取]");
            continue;
        }
        fs::path canonical = fs::canonical(path, ec);
        if (ec) {
            blocks.push_back(skip_note("附件无法读取：" + lossy(path) + "，请确认文件存在且可访问"));
            continue;
        }
        std::string shown = lossy(canonical);
        file_manager::AccessCheckResult access = file_manager::check_path_access(canonical);
        if (access.kind == file_manager::AccessCheckResult::Error) {
            blocks.push_back(skip_note("读取文件权限失败: " + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::Denied) {
            blocks.push_back(skip_note("附件未授权：" + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::NeedsAuthorization) {
            if (!roots) {
                roots = VX_TRY(collect_attachment_allowed_roots(workspace_dir));
            }
            if (roots->empty()) {
                blocks.push_back(skip_note("未授权：尚未授权任何目录，请前往 设置 > 文件权限"));
                continue;
            }
            if (!inside_roots(canonical, *roots)) {
                blocks.push_back(
                    skip_note("附件未授权：" + shown +
                              " 不在默认授权目录/历史授权目录/会话工作目录内，请前往 设置 > 文件权限"));
                continue;
            }
        }
        std::uintmax_t size = fs::file_size(canonical, ec);
        if (ec) {
            blocks.push_back("[附件 " + shown + " 无法读取]");
            continue;
        }
        // A large image or PDF is skipped for not being text, which is its real reason; only a text
        // file is skipped for its size.
        if (size > kMaxAttachmentBytes && head_is_not_text(canonical)) {
            blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
            continue;
        }
        if (size > kMaxAttachmentBytes) {
            blocks.push_back("[附件 " + shown + " 文件过大 (" + std::to_string(size) + " bytes)，已跳过]");
            continue;
        }
        if (total + size > kMaxAttachmentTotalBytes) {
            blocks.push_back("[附件 " + shown + " 超出附件总大小上限 (" +
                             std::to_string(kMaxAttachmentTotalBytes) + " bytes)，已跳过]");
            continue;
        }
        auto text = util::read_utf8_file(canonical);
        if (!text) {
            blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
            continue;
        }
        std::string file_name = canonical.filename().string();
        if (!util::is_valid_utf8(file_name)) file_name = attachment;
        blocks.push_back("<file name=\"" + file_name + "\">\n" + *text + "\n</file>");
        total += size;
    }

    std::string out = "\n\n以下是用户提供的附件内容:\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += blocks[i];
    }
    return out;
}

// ---- model route, usage and failed turns ----

std::optional<llm::RoleEndpointConfig> resolve_explicit_chat_model_endpoint(
    std::string_view requested_role, const std::optional<ChatModelBindingRequest>& binding,
    const config::types::ProviderStore& providers) {
    if (!binding) return std::nullopt;
    std::string provider_id = util::trim_copy(binding->provider_id);
    std::string model_id = util::trim_copy(binding->model_id);
    if (provider_id.empty() || model_id.empty()) return std::nullopt;
    std::optional<config::types::ApiProtocol> protocol = config::types::parse_api_protocol(binding->protocol);
    if (!protocol) return std::nullopt;
    auto provider = std::find_if(providers.providers.begin(), providers.providers.end(),
                                 [&](const config::types::ProviderConfig& p) { return p.id == provider_id; });
    if (provider == providers.providers.end()) return std::nullopt;
    auto endpoint =
        std::find_if(provider->endpoints.begin(), provider->endpoints.end(),
                     [&](const config::types::ProtocolEndpoint& e) { return e.protocol == *protocol; });
    if (endpoint == provider->endpoints.end()) return std::nullopt;
    bool listed = std::any_of(provider->models.begin(), provider->models.end(),
                              [&](const config::types::ModelEntry& m) { return m.id == model_id; });
    if (!listed) return std::nullopt;
    auto key = config::settings::get_provider_api_key(provider_id);
    if (!key.ok()) return std::nullopt;
    llm::RoleEndpointConfig out;
    out.requested_role = std::string(requested_role);
    out.effective_role = std::string(requested_role);
    out.provider_name = provider->name;
    out.base_url = endpoint->base_url;
    out.model_id = model_id;
    out.api_key = std::move(key).value();
    out.custom_headers = provider->custom_headers;
    out.protocol = *protocol;
    return out;
}

void record_chat_usage_event(const ChatUsage& usage) {
    stats::UsageEventInput event;
    event.source = usage.command;
    event.status = usage.outcome;
    event.session_id = usage.session_id;
    event.request_id = usage.request_id;
    event.mode = usage.mode;
    if (usage.endpoint) {
        const llm::RoleEndpointConfig& e = *usage.endpoint;
        event.requested_role = e.requested_role;
        event.effective_role = e.effective_role;
        event.provider_name = e.provider_name;
        event.protocol = std::string(config::types::protocol_stored_text(e.protocol));
        event.model_id = e.model_id;
        event.base_url = e.base_url;
    } else {
        event.requested_role = usage.requested_role;
    }
    event.prompt_tokens = usage.prompt_tokens;
    event.completion_tokens = usage.completion_tokens;
    event.user_chars = saturating_u32(util::count_code_points(usage.user_text));
    event.assistant_chars = saturating_u32(util::count_code_points(usage.assistant_text));
    event.attachments_count = saturating_u32(usage.attachments_count);
    if (usage.source) {
        const ChatSourceContext& s = *usage.source;
        event.source_meta.source_name = clean_optional(s.source, 64);
        event.source_meta.source_label = clean_optional(s.source_label, 64);
        event.source_meta.source_platform = clean_optional(s.source_platform, 64);
        event.source_meta.source_chat_id = clean_optional(s.source_chat_id, 128);
        event.source_meta.source_message_id = clean_optional(s.source_message_id, 128);
        event.source_meta.source_event_id = clean_optional(s.source_event_id, 128);
    }
    event.error_message = usage.error_message;
    if (auto s = stats::record_usage_event(std::move(event)); !s)
        logging::warn(kChatLogTarget, "写入 token 统计失败: " + s.error());
}

namespace {

void start_task_or_report(const std::string& session_id, const std::string& mode, const std::string& content,
                          const std::optional<std::string>& project_path) {
    if (auto s = session::start_task(session_id, mode, content, project_path); !s) {
        std::string line = "初始化任务状态失败（session: " + session_id + "）: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

void fail_task_or_report(const std::string& session_id, const std::string& error) {
    if (auto s = session::fail_task(session_id, error); !s) {
        std::string line = "更新失败任务状态失败（session: " + session_id + "）: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

TurnOutcome persist_chat_failure_response(const ChatFailure& f) {
    if (f.mode == "agent") {
        if (f.start_task_first) start_task_or_report(f.session_id, f.mode, f.content, f.project_path);
        fail_task_or_report(f.session_id, f.error_text);
    }
    auto stored = session::record_exchange({.session_id = f.session_id,
                                            .user_text = user_record_content(f.content, f.attachments),
                                            .assistant_text = f.error_text,
                                            .project_path = f.project_path,
                                            .source = f.source_metadata,
                                            .assistant_extra = session::with_failed_mark(std::nullopt)},
                                           session::Completion::MarkDone);
    if (!stored.ok()) return TurnOutcome::failed("保存会话失败: " + stored.error());
    ChatUsage usage;
    usage.command = f.command;
    usage.outcome = f.outcome;
    usage.requested_role = f.requested_role;
    usage.mode = f.mode;
    usage.session_id = *stored;
    usage.request_id = f.request_id;
    usage.endpoint = f.endpoint;
    usage.source = f.source;
    usage.user_text = f.content;
    usage.assistant_text = f.error_text;
    usage.attachments_count = f.attachments.size();
    usage.error_message = f.error_text;
    record_chat_usage_event(usage);
    ChatAssistantResponse response;
    response.reply = f.error_text;
    response.mode = f.mode;
    response.session_id = *stored;
    response.model = f.model;
    return TurnOutcome::failed_with(f.error_text, response);
}

// ---- the single-answer chat ----

namespace {

std::optional<std::string> trimmed_non_blank(std::string_view text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

ChatFailure failure_of_turn(std::string command, std::optional<std::string> request_id,
                            const ChatAssistantRequest& request, const ValidatedChatInput& in) {
    ChatFailure failure;
    failure.command = std::move(command);
    failure.request_id = std::move(request_id);
    failure.source = request.source;
    failure.session_id = in.session_id;
    failure.mode = in.mode;
    failure.requested_role = in.role;
    failure.content = in.display_content;
    failure.attachments = in.attachments;
    failure.source_metadata = in.source;
    return failure;
}

TurnOutcome chat_assistant(const ChatAssistantRequest& request) {
    std::optional<std::string> request_id;
    if (request.request_id) request_id = trimmed_non_blank(*request.request_id);

    auto validated = validate_chat_input(request);
    if (!validated.ok()) return TurnOutcome::failed(validated.error());
    const ValidatedChatInput& in = *validated;

    ChatFailure failure = failure_of_turn("chat_assistant", request_id, request, in);
    auto fail = [&failure](std::string outcome, std::string error) {
        failure.outcome = std::move(outcome);
        failure.error_text = std::move(error);
        return persist_chat_failure_response(failure);
    };

    auto workspace = ensure_session_workspace_dir(in.session_id);
    if (!workspace.ok()) return fail("workspace_error", workspace.error());
    const fs::path workspace_dir = *workspace;
    failure.project_path = lossy(workspace_dir);

    // Each ending after the model route is known stores the exchange and counts the turn alike. The
    // endpoint is still unset on the unconfigured-model ending.
    std::optional<llm::RoleEndpointConfig> endpoint;
    auto store_reply = [&](const std::string& reply_text, std::optional<app::Json> extra) {
        return session::record_exchange({.session_id = in.session_id,
                                         .user_text = user_record_content(in.display_content, in.attachments),
                                         .assistant_text = reply_text,
                                         .project_path = failure.project_path,
                                         .source = in.source,
                                         .assistant_extra = std::move(extra)},
                                        session::Completion::MarkDone);
    };
    auto usage_of = [&](std::string outcome, const std::string& session_id, const std::string& reply_text) {
        ChatUsage usage;
        usage.command = "chat_assistant";
        usage.outcome = std::move(outcome);
        usage.requested_role = in.role;
        usage.mode = in.mode;
        usage.session_id = session_id;
        usage.request_id = request_id;
        usage.endpoint = endpoint;
        usage.source = request.source;
        usage.user_text = in.display_content;
        usage.assistant_text = reply_text;
        usage.attachments_count = in.attachments.size();
        return usage;
    };

    if (in.mode == "agent") {
        failure.start_task_first = true;
        return fail("agent_requires_stream", std::string(kAgentRefusal));
    }

    auto active = config::settings::load_active_config();
    if (!active.ok()) return fail("setup_error", "读取模型配置失败: " + active.error());
    auto providers = config::settings::load_provider_store();
    if (!providers.ok()) return fail("setup_error", "读取模型配置失败: " + providers.error());

    // Model route: the request's binding, else the character's, else the role's endpoint.
    const config::types::ModelRoleBinding& role_binding = active->get_role_with_store(in.role, *providers);
    endpoint = resolve_explicit_chat_model_endpoint(in.role, request.model_binding, *providers);
    std::optional<character::CharacterConfig> character;
    if (in.character_id) {
        auto found = character::get_character(*in.character_id);
        if (found.ok()) character = std::move(found).value();
    }
    if (!endpoint && character && character->has_model_binding()) {
        endpoint = resolve_explicit_chat_model_endpoint(
            in.role,
            ChatModelBindingRequest{character->model_provider_id, character->model_protocol,
                                    character->model_id},
            *providers);
    }
    if (!endpoint) {
        auto role_endpoint = llm::resolve_role_endpoint(in.role);
        if (role_endpoint.ok()) endpoint = std::move(role_endpoint).value();
    }
    if (!endpoint && !role_binding.is_available(*providers)) {
        std::string reply(kNoModelReply);
        auto stored = store_reply(reply, session::with_failed_mark(std::nullopt));
        if (!stored.ok()) return TurnOutcome::failed("保存会话失败: " + stored.error());
        ChatUsage usage = usage_of("model_unconfigured", *stored, reply);
        usage.error_message = std::string(kNoModelError);
        record_chat_usage_event(usage);
        ChatAssistantResponse response{reply,        in.mode,      *stored,     std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt};
        return TurnOutcome::failed_with(std::string(kNoModelError), response);
    }
    std::optional<std::string> model_name;
    if (endpoint) model_name = trimmed_non_blank(endpoint->model_id);
    failure.endpoint = endpoint;
    failure.model = model_name;

    std::string hint = build_memory_query_hint(in.display_content, in.history);
    std::string system_prompt =
        build_system_prompt_for_character(in.mode, in.session_id, workspace_dir, hint, character,
                                          !from_unlisted_sender(request.source));

    std::vector<llm::ChatMessage> messages;
    messages.reserve(in.history.size() + 2);
    messages.push_back(llm::ChatMessage::system(std::move(system_prompt)));
    for (const HistoryMessage& m : in.history) {
        if (m.role == "user") {
            messages.push_back(llm::ChatMessage::user(m.content));
        } else if (m.role == "assistant") {
            messages.push_back(llm::ChatMessage::assistant(m.content));
        }
    }
    auto attachment_text = read_attachment_contents(in.attachments, workspace_dir);
    if (!attachment_text.ok()) return fail("setup_error", attachment_text.error());
    messages.push_back(llm::ChatMessage::user(in.content + *attachment_text));

    if (!endpoint) return fail("route_unresolved", std::string(kRouteUnresolved));

    auto answer = llm::call_llm_with_config(endpoint->base_url, endpoint->api_key, endpoint->protocol,
                                            endpoint->model_id, messages, endpoint->custom_headers, 0);
    if (!answer.ok()) {
        std::string reply = "抱歉，调用模型时出现错误：" + answer.error();
        auto stored = store_reply(reply, session::with_failed_mark(std::nullopt));
        if (!stored.ok()) return TurnOutcome::failed("保存会话失败: " + stored.error());
        ChatUsage usage = usage_of("llm_error", *stored, reply);
        usage.error_message = answer.error();
        record_chat_usage_event(usage);
        ChatAssistantResponse response{reply,        in.mode,      *stored,     model_name,
                                       std::nullopt, std::nullopt, std::nullopt};
        return TurnOutcome::failed_with("调用模型时出现错误: " + answer.error(), response);
    }

    llm::LlmResponse& reply = *answer;
    std::optional<std::string> answered_by = trimmed_non_blank(reply.model);
    if (!answered_by) answered_by = model_name;
    std::optional<app::Json> extra = merge_usage_tokens_into_extra(app::Json::object(), reply.prompt_tokens,
                                                                   reply.completion_tokens, answered_by);
    auto stored = store_reply(reply.content, extra);
    if (!stored.ok()) return TurnOutcome::failed("保存会话失败: " + stored.error());

    ChatUsage usage = usage_of("success", *stored, reply.content);
    usage.prompt_tokens = reply.prompt_tokens;
    usage.completion_tokens = reply.completion_tokens;
    record_chat_usage_event(usage);
    queue_turn_maintenance(turn_maintenance(in.mode, *stored, in.display_content, reply.content,
                                            failure.project_path.value_or(""), in.character_id,
                                            request.source));

    ChatAssistantResponse response{
        reply.content,          in.mode, *stored, answered_by, std::nullopt, reply.prompt_tokens,
        reply.completion_tokens};
    return TurnOutcome::succeeded(response);
}

util::Result<std::vector<std::string>> list_attachment_allowed_roots(
    const std::optional<std::string>& session_id) {
    auto lists = file_manager::load_access_lists();
    if (!lists.ok()) return util::err("读取文件权限失败: " + lists.error());
    if (lists->allow_all_directories) return std::vector<std::string>{};
    std::optional<fs::path> workspace;
    if (session_id && !util::is_blank(*session_id)) {
        auto id = VX_TRY(session::resolve_session_id(util::trim_copy(*session_id)));
        workspace = VX_TRY(ensure_session_workspace_dir(id));
    }
    auto roots = VX_TRY(collect_attachment_allowed_roots(workspace));
    std::vector<std::string> texts;
    texts.reserve(roots.size());
    for (const fs::path& root : roots) texts.push_back(lossy(root));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace engine
