// One maintenance run: the "fast" model sees the character's memory index, notes, soul.md, persona
// and the recent dialogue, answers with a JSON decision, and only what the decision changes is
// written. At most one run of the process touches character files at a time. Blocks its thread
// (the model call), so it runs on the blocking pool or a dedicated thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>

#include "character/character.hpp"
#include "config/settings.hpp"
#include "llm/llm.hpp"
#include "memory/addon.hpp"
#include "memory/entry.hpp"
#include "memory/maintenance.hpp"
#include "memory/maintenance_state.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace memory {

// The field names here are the keys `decision_from_json` looks up, so a change to one needs the
// other. The text also promises that empty detail content deletes a note, which the run carries
// out.
const std::string_view kMaintenanceSystemPrompt =
    "你是“记忆与个性维护器”，只负责根据对话更新记忆与 soul.md。\n"
    "记忆采用两级结构：\n"
    "- memory/index.md：索引文件，每条记忆用 ## {slug} + 一行摘要表示\n"
    "- memory/{slug}.md：子记忆文件，包含该主题的完整详细内容\n"
    "\n"
    "输出必须是 JSON 对象，不要输出 Markdown、解释或额外文本。\n"
    "\n"
    "字段定义：\n"
    "- memory_updated: bool，是否需要更新记忆（索引或子文件）\n"
    "- memory_index_content: string，当 memory_updated=true 时必须给出完整的 index.md 新内容\n"
    "- memory_details: array，当 memory_updated=true 时给出需要更新的子文件列表，每项 { slug: string, "
    "content: "
    "string }。content 为完整文件内容，空字符串表示删除该子文件。\n"
    "- soul_updated: bool，是否需要更新 soul.md\n"
    "- soul_content: string，当 soul_updated=true 时必须给出完整新文件内容\n"
    "\n"
    "约束：\n"
    "1) 仅保留长期稳定、跨任务复用的信息，不记录一次性细节。\n"
    "2) 基础人格由“维萨洛人格占位符”决定；soul.md "
    "只记录稳定的人格补充、偏好与长期习惯，不要把基础人设整段复制进去，也不要与当前人格设置打架。\n"
    "3) 若无需更新，*_updated 应为 false，并且可省略对应 content 字段。\n"
    "4) 如果更新 soul.md，保持描述鲜明、一致、可执行，避免写成空泛口号。\n"
    "5) slug 使用小写英文+连字符格式（如 user-preferences、project-vexalo、daily-2026-03-29）。\n"
    "6) 索引中每条格式为：## {slug}\n"
    "一行简短摘要\n"
    "7) 严格返回 JSON。";

namespace {

// Applies to each generated text by itself, not to the answer as a whole.
constexpr std::size_t kMaxGeneratedChars = 20000;

// 1200 characters pass unchanged; 1201 become the first 1200 plus the marker, so the result can be
// longer than 1200.
std::string truncate_for_memory_soul_maintenance(std::string_view text) {
    if (util::count_code_points(text) <= 1200) return std::string(text);
    return util::first_code_points(text, 1200) + "\n...[内容已截断]";
}

// Too long a text is refused, never shortened: each of these texts replaces a whole file, and a
// cut one would lose its end.
util::Status validate_generated(std::string_view text, const std::string& label) {
    if (util::count_code_points(text) > kMaxGeneratedChars) {
        return util::err(label + " 长度超过上限（" + std::to_string(kMaxGeneratedChars) +
                         " 字符），已拒绝写入");
    }
    return {};
}

// Held around one rewrite of a character's memory index and soul, from reading them to the save.
std::mutex& memory_soul_update_lock() {
    static std::mutex lock;
    return lock;
}

// Gives the id used for the notes and core files: an absent or blank one becomes "vexalo", any
// other is trimmed.
std::string folder_character_id(const std::optional<std::string>& id) {
    if (!id || util::is_blank(*id)) return "vexalo";
    return util::trim_copy(*id);
}

// Rejects a key given twice in any object of the document.
app::Json parse_without_duplicates(const std::string& text) {
    // One set of keys for each object still open, innermost last. {"a":{"a":1}} is fine because
    // the inner "a" goes into its own set; {"a":1,"a":2} is a duplicate.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    app::Json::parser_callback_t watch = [&](int, app::Json::parse_event_t event, app::Json& parsed) {
        switch (event) {
            case app::Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case app::Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            case app::Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            default:
                break;
        }
        // True keeps the value. Parsing runs to its end even after a duplicate, and the flag is
        // turned into an exception afterwards.
        return true;
    };
    app::Json doc = app::Json::parse(text, watch);
    if (duplicate) throw std::runtime_error("duplicate key");
    return doc;
}

// Nothing means the text is not a readable decision, which lets the caller try another way of
// cutting it out. A result is never half filled: one field of the wrong type rejects the document.
// Unknown keys are ignored.
std::optional<MemorySoulMaintenanceOutput> decision_from_json(const std::string& text) {
    app::Json doc;
    try {
        doc = parse_without_duplicates(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    MemorySoulMaintenanceOutput out;
    for (auto [key, flag] : {std::pair<const char*, bool*>{"memory_updated", &out.memory_updated},
                             {"soul_updated", &out.soul_updated}}) {
        auto it = doc.find(key);
        // A missing flag stays false, so {} is a valid decision that changes nothing.
        if (it == doc.end()) continue;
        if (!it->is_boolean()) return std::nullopt;
        *flag = it->get<bool>();
    }
    for (auto [key, value] :
         {std::pair<const char*, std::optional<std::string>*>{"memory_content", &out.memory_content},
          {"memory_index_content", &out.memory_index_content},
          {"soul_content", &out.soul_content}}) {
        auto it = doc.find(key);
        // For a text, null is the same as absent, unlike for the flags above.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *value = it->get<std::string>();
    }
    if (auto it = doc.find("memory_details"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        std::vector<MemoryDetailUpdate> details;
        for (const auto& d : *it) {
            if (!d.is_object()) return std::nullopt;
            auto slug = d.find("slug");
            auto content = d.find("content");
            // One malformed item rejects the whole decision, not just that note.
            if (slug == d.end() || content == d.end() || !slug->is_string() || !content->is_string())
                return std::nullopt;
            details.push_back({slug->get<std::string>(), content->get<std::string>()});
        }
        out.memory_details = std::move(details);
    }
    return out;
}

// The inside of a leading code fence, or nothing.
std::optional<std::string> fenced_body(std::string_view text) {
    if (util::count_code_points(text) <= 2 || !text.starts_with("```")) return std::nullopt;
    std::vector<std::string> lines;
    // The opening line is dropped whole, along with a language name such as "json". A fence
    // without a line break has no body.
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
    // `pos` may equal the size when the text ends in a line break; that reads one last empty line
    // and leaves through the break below.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.ends_with("\r")) line.remove_suffix(1);
        std::string_view lead = line;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
        // The first line that starts with a fence ends the body, but none is required: an answer
        // without a closing fence is taken to its end. Valid JSON strings hold no raw line breaks,
        // so a fence quoted inside one does not end the body early.
        if (util::trim(line).starts_with("```") || lead.starts_with("```")) break;
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    std::string inner = util::trim_copy(joined);
    if (inner.empty()) return std::nullopt;
    return inner;
}

}  // namespace

std::string truncate_str(std::string_view text) {
    return util::first_code_points(text, 1200);
}

std::string maintenance_reply_excerpt(std::string_view reply) {
    std::string excerpt = util::first_code_points(reply, 1201);
    // Done when the whole reply fitted or the excerpt already shows it is not blank.
    if (excerpt.size() == reply.size() || !util::is_blank(excerpt)) return excerpt;
    std::string_view rest = util::trim(reply.substr(excerpt.size()));
    if (rest.empty()) return excerpt;
    std::size_t end = 0;
    util::decode_utf8(rest, end);
    // Adds just one character: 1201 spaces followed by "好的" give the spaces and "好", enough for
    // the blank test in the run to see a real reply.
    excerpt.append(rest.substr(0, end));
    return excerpt;
}

// Walks from the newest message back. User messages after the reply are passed over, as are empty
// assistant messages: for user A, assistant B, user C the result is A and B. Without a reply both
// texts are empty; with a reply but no earlier user message only the first is.
std::pair<std::string, std::string> extract_last_exchange(
    const std::vector<session::HistoryMessage>& messages) {
    std::string user, reply;
    bool have_reply = false;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!have_reply) {
            if (it->role != "assistant") continue;
            std::string cut = truncate_str(it->content);
            if (cut.empty()) continue;
            reply = std::move(cut);
            have_reply = true;
        } else if (it->role == "user") {
            user = truncate_str(it->content);
            break;
        }
    }
    return {user, reply};
}

// Tries the strictest reading first: the whole trimmed text, then the fenced body, then the span
// of braces. An answer such as 好的：{"memory_updated":false}。 fails the first, has no fence, and is
// read by the third.
util::Result<MemorySoulMaintenanceOutput> read_maintenance_decision(std::string_view response) {
    std::string text = util::trim_copy(response);
    if (auto d = decision_from_json(text)) return *d;
    if (auto inner = fenced_body(text)) {
        if (auto d = decision_from_json(*inner)) return *d;
    }
    std::size_t open = text.find('{');
    std::size_t close = text.rfind('}');
    // The order check covers a text like "} {", where the last closing brace stands before the
    // first opening one.
    if (open != std::string::npos && close != std::string::npos && close >= open) {
        if (auto d = decision_from_json(text.substr(open, close - open + 1))) return *d;
    }
    return util::err("后台记忆维护返回内容无法解析为 JSON");
}

std::string build_maintenance_user_message(std::string_view mode, std::string_view session_id,
                                           const std::vector<session::HistoryMessage>& history,
                                           std::string_view user_text, std::string_view reply_text,
                                           const std::optional<std::string>& character_id,
                                           const CharacterCoreFiles& files) {
    std::vector<std::string> lines;
    // The newest 12 messages: with 30 the loop starts at index 18. The comparison also keeps the
    // unsigned subtraction from wrapping on a short history.
    std::size_t from = history.size() > 12 ? history.size() - 12 : 0;
    for (std::size_t i = from; i < history.size(); ++i) {
        std::string role = util::ascii_lower(util::trim(history[i].role));
        const char* label = role == "assistant" ? "助手" : role == "user" ? "用户" : nullptr;
        // Other roles are dropped after the window was chosen, so they use up places in it and
        // fewer than 12 lines may remain.
        if (!label) continue;
        lines.push_back(std::string(label) + ": " + truncate_for_memory_soul_maintenance(history[i].content));
    }
    // The exchange being learned from closes the dialogue, cut in the same way as the history.
    lines.push_back("用户: " + truncate_for_memory_soul_maintenance(user_text));
    lines.push_back("助手: " + truncate_for_memory_soul_maintenance(reply_text));
    std::string dialogue;
    for (std::size_t i = 0; i < lines.size(); ++i) dialogue += (i ? "\n\n" : "") + lines[i];

    std::string persona =
        maintenance_hooks().persona_text ? maintenance_hooks().persona_text(character_id) : "";
    std::string id = folder_character_id(character_id);
    std::string details;
    // A failed listing is treated like a character without notes, and a note that cannot be read
    // is left out; neither stops the run. Notes go in whole, not cut to 1200 characters.
    if (auto slugs = character::list_character_memory_slugs(id); slugs) {
        for (const auto& slug : *slugs) {
            auto note = character::read_character_memory_detail(id, slug);
            if (note) details += "\n--- memory/" + slug + ".md ---\n" + *note + "\n";
        }
    }
    if (details.empty()) details = "\n（暂无子记忆文件）";
    std::string now = util::time_format::local_strftime(std::time(nullptr), "%Y-%m-%d %H:%M:%S");

    std::string out;
    out.reserve(1024 + files.memory_index.size() + files.soul.size() + details.size() + dialogue.size());
    out += "当前时间: " + now;
    out += "\n当前会话模式: ";
    out += mode;
    out += "\n当前会话ID: ";
    out += session_id;
    out += "\n\n[当前维萨洛人格占位符]\n" + persona;
    out += "\n\n[当前 memory/index.md]\n" + files.memory_index;
    out += "\n\n[当前子记忆文件]" + details;
    out += "\n\n[当前 soul.md]\n" + files.soul;
    out += "\n\n[最近对话]\n" + dialogue;
    out += "\n";
    return out;
}

util::Status run_memory_soul_maintenance(std::string_view mode, std::string_view session_id,
                                         const std::vector<session::HistoryMessage>& history,
                                         std::string_view user_text, std::string_view reply_text,
                                         const std::optional<std::string>& character_id) {
    // A blank side is a success with nothing done, decided before waiting for the lock or paying
    // for a model call.
    if (util::is_blank(user_text) || util::is_blank(reply_text)) return {};
    // Unlike a blank text, a session that may not teach memory is an error for the caller.
    if (!session_may_teach_memory(session_id)) return util::err(kUnlistedSessionMemoryText);
    // Held across the model call on purpose of consistency: the answer replaces whole files based
    // on the texts read below, so a second run reading in between would overwrite this run's
    // changes with older text. Other runs wait as long as the model takes.
    std::lock_guard<std::mutex> hold(memory_soul_update_lock());
    const MaintenanceHooks& hooks = maintenance_hooks();
    std::string id = folder_character_id(character_id);
    CharacterCoreFiles files = hooks.load_core_files ? hooks.load_core_files(id) : CharacterCoreFiles{};
    std::string user_message =
        build_maintenance_user_message(mode, session_id, history, user_text, reply_text, character_id, files);

    // A failed call or an unreadable answer returns before any file was changed.
    auto answer = VX_TRY_PREFIXED(
        "后台记忆维护模型调用失败: ",
        llm::call_llm("fast", {llm::ChatMessage::system(std::string(kMaintenanceSystemPrompt)),
                               llm::ChatMessage::user(std::move(user_message))}));
    auto decision = VX_TRY(read_maintenance_decision(answer.content));

    // Files are written one at a time: notes, then the index, then soul.md. The first error
    // returns at once, and what was written before it stays.
    if (decision.memory_updated) {
        for (const auto& d : decision.memory_details.value_or(std::vector<MemoryDetailUpdate>{})) {
            std::string slug = util::trim_copy(d.slug);
            // A slug the notes cannot be named by ("INDEX", "笔记") is passed over like "index",
            // so it never stops the run between the notes and the index.
            std::string clean = character::sanitize_memory_slug(slug);
            // "index" is excluded because memory/index.md is the index itself, written further
            // down from its own field. The cleaned slug serves only this test; the calls below get
            // the trimmed one.
            if (slug.empty() || slug == "index" || clean.empty() || clean == "index") continue;
            // Only a truly empty text deletes; white space is written as content. The result of
            // the deletion is dropped, so a failure there does not stop the run.
            if (d.content.empty()) {
                (void)character::delete_character_memory_detail(id, slug);
                continue;
            }
            VX_TRY(validate_generated(d.content, "memory/" + slug + ".md"));
            VX_TRY_PREFIXED("写入子记忆 " + slug + " 失败: ",
                            character::write_character_memory_detail(id, slug, d.content));
        }
        // `memory_content` is a second name for the index text, used only when
        // `memory_index_content` is absent. One of them is required even when just a note changed.
        std::optional<std::string> index =
            decision.memory_index_content ? decision.memory_index_content : decision.memory_content;
        if (!index) return util::err("memory_updated=true 但缺少 memory_index_content");
        VX_TRY(validate_generated(*index, "memory/index.md"));
        // Compared with the text read under this same lock. An index returned unchanged causes
        // neither a write nor a cache refresh.
        if (*index != files.memory_index) {
            VX_TRY_PREFIXED("写入 memory/index.md 失败: ", config::settings::atomic_write(files.memory_index_path, *index));
            // Comes after the write, which returns on failure, so the cache is never given a text
            // that did not reach the disk.
            if (hooks.refresh_cache) hooks.refresh_cache(files.memory_index_path, *index);
        }
    }
    if (decision.soul_updated) {
        if (!decision.soul_content) return util::err("soul_updated=true 但缺少 soul_content");
        // A blank text would wipe the character's soul.md, so it is refused even though the model
        // set the flag.
        if (util::is_blank(*decision.soul_content))
            return util::err("soul_updated=true 但 soul_content 为空");
        VX_TRY(validate_generated(*decision.soul_content, "soul.md"));
        // Same rule as for the index: write only a real change, then refresh the cache.
        if (*decision.soul_content != files.soul) {
            VX_TRY_PREFIXED("写入 soul.md 失败: ", config::settings::atomic_write(files.soul_path, *decision.soul_content));
            if (hooks.refresh_cache) hooks.refresh_cache(files.soul_path, *decision.soul_content);
        }
    }
    return {};
}

}  // namespace memory
