// The message line: its own keys and the assistant line's reply keys as field tables, writing one
// (whole, or around its content for the appender), the line rule and reading one back, and the
// message's other forms (its stored text, its JSON, the history).
#include "session/message_line.hpp"

#include <algorithm>
#include <array>

#include "session/stored_record.hpp"
#include "util/json_string.hpp"
#include "util/text.hpp"

namespace session {

namespace {

constexpr std::string_view kRoleKey = "role";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kTimestampKey = "timestamp";

// The content is any JSON value; the line's reader takes it as it is, without a copy.
app::OrderedJson write_content(const app::Json& v) {
    return stored::ordered_copy(v);
}

// The line's own keys, in the order a copied line and the messages' answer give them (the appender
// writes every key in byte order). Every other key of a line is kept beside them as it is: the
// extra keys of a turn, or of a newer version.
constexpr auto line_fields = stored::table<SessionMessage>(
    stored::field(kRoleKey, &SessionMessage::role, stored::read_text).required().strict(),
    stored::field(kContentKey, &SessionMessage::content, nullptr, write_content),
    // A line from before time stamps has none; a null one reads as none.
    stored::field(kTimestampKey, &SessionMessage::timestamp, stored::read_text_or_null).strict());
constexpr auto line_keys = line_fields.keys();

bool is_line_key(std::string_view key) {
    return std::find(line_keys.begin(), line_keys.end(), key) != line_keys.end();
}

// A line's own keys once each: a line naming one twice reads as damaged.
struct LineKeyCount {
    std::array<int, line_keys.size()> seen{};
    // False for a second sight of a line key.
    bool see(std::string_view key) {
        auto it = std::find(line_keys.begin(), line_keys.end(), key);
        return it == line_keys.end() || ++seen[static_cast<std::size_t>(it - line_keys.begin())] == 1;
    }
};

// A line of the role, content and time stamp with `extra`'s keys beside them, the line's own
// keys taking precedence; keys in byte order.
app::Json line_object(std::string_view role, app::Json content, std::string_view timestamp,
                      const app::Json* extra) {
    SessionMessage head;
    head.role = std::string(role);
    head.content = std::move(content);
    head.timestamp = std::string(timestamp);
    app::Json line(stored::write(line_fields, head));
    if (extra != nullptr && extra->is_object()) {
        for (auto it = extra->begin(); it != extra->end(); ++it) {
            if (!is_line_key(it.key())) line[it.key()] = it.value();
        }
    }
    return line;
}

}  // namespace

bool is_blank_line(std::string_view line) {
    return std::all_of(line.begin(), line.end(), is_blank_byte);
}

namespace {

// Checks the line rule without building the message, for lines a window reader only skips: the same
// answer as `parse_session_message_line`, several times faster on a deep offset.
class LineRuleCheck : public nlohmann::json_sax<app::Json> {
  public:
    bool valid() const { return ok_ && has_role_; }

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
    bool string(string_t&) override { return scalar(Kind::String); }
    bool binary(binary_t&) override { return scalar(Kind::Other); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return --depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        current_ = k == kRoleKey        ? Key::Role
                   : k == kContentKey   ? Key::Content
                   : k == kTimestampKey ? Key::Timestamp
                                        : Key::Other;
        return keys_.see(k) || fail();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

  private:
    enum class Kind { Null, String, Other };
    enum class Key { Role, Content, Timestamp, Other };
    bool fail() {
        ok_ = false;
        return false;
    }
    bool check_top_value(Kind kind) {
        if (depth_ != 1) return true;
        if (current_ == Key::Role) {
            if (kind != Kind::String) return fail();
            has_role_ = true;
        }
        if (current_ == Key::Timestamp && kind == Kind::Other) return fail();
        return true;
    }
    bool scalar(Kind kind) {
        if (depth_ == 0) return fail();  // the line is not an object
        return check_top_value(kind);
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return fail();
        if (!check_top_value(Kind::Other)) return false;
        ++depth_;
        return true;
    }
    int depth_ = 0;
    Key current_ = Key::Other;
    LineKeyCount keys_;
    bool has_role_ = false;
    bool ok_ = true;
};

}  // namespace

bool passes_line_rule(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!util::is_valid_utf8(raw)) return false;
    std::string_view line = util::trim(raw);
    if (line.empty() || line.front() != '{') return false;
    LineRuleCheck check;
    bool parsed = app::Json::sax_parse(line.begin(), line.end(), &check);
    return parsed && check.valid();
}

std::optional<SessionMessage> read_log_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!util::is_valid_utf8(line)) return std::nullopt;
    return parse_session_message_line(line);
}

util::Result<LineAroundContent> line_around_content(std::string_view role, std::string_view timestamp,
                                                    const app::Json* extra) {
    try {
        const app::Json line = line_object(role, nullptr, timestamp, extra);
        LineAroundContent out;
        std::string* at = &out.head;
        *at += '{';
        bool first = true;
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (!first) *at += ',';
            first = false;
            *at += app::Json(it.key()).dump();
            *at += ':';
            if (it.key() == kContentKey) {
                at = &out.tail;
            } else {
                *at += it.value().dump();
            }
        }
        *at += "}\n";
        return out;
    } catch (const std::exception& e) {
        return util::err(std::string("序列化消息失败: ") + e.what());
    }
}

util::Result<std::string> message_line(std::string_view role, std::string_view content,
                                       std::string_view timestamp, const app::Json* extra) {
    std::string text;
    if (util::is_valid_utf8(content)) {
        // The line is written into one buffer of its size, the content escaped in its place.
        auto parts = VX_TRY(line_around_content(role, timestamp, extra));
        text.reserve(parts.head.size() + util::json_string_size(content) + parts.tail.size() + 1);
        text += parts.head;
        util::append_json_string(text, content);
        text += parts.tail;
        return text;
    }
    // Content that is not UTF-8 takes the writer's own path, which refuses it with its own text.
    try {
        return line_object(role, std::string(content), timestamp, extra).dump() + "\n";
    } catch (const std::exception& e) {
        return util::err(std::string("序列化消息失败: ") + e.what());
    }
}

void put_extra_str(app::Json& extra, const std::string& key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view t = util::trim(*value);
    if (t.empty()) return;
    if (!extra.is_object()) extra = app::Json::object();
    extra[key] = std::string(t);
}

std::optional<SessionMessage> parse_session_message_line(std::string_view raw) {
    std::string_view line = util::trim(raw);
    if (line.empty()) return std::nullopt;
    if (line.front() != '{') return std::nullopt;
    int depth = 0;
    bool duplicate = false;
    LineKeyCount keys;
    auto cb = [&](int, app::Json::parse_event_t ev, app::Json& parsed) {
        using E = app::Json::parse_event_t;
        switch (ev) {
            case E::object_start:
            case E::array_start:
                ++depth;
                break;
            case E::object_end:
            case E::array_end:
                --depth;
                break;
            case E::key:
                if (depth == 1 && !keys.see(parsed.get_ref<const std::string&>())) duplicate = true;
                break;
            default:
                break;
        }
        return true;
    };
    app::Json doc = app::Json::parse(line.begin(), line.end(), cb, false);
    if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    SessionMessage m;
    if (!stored::read(line_fields, doc, m)) return std::nullopt;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& k = it.key();
        if (k == kContentKey) {
            m.content = std::move(it.value());
        } else if (!is_line_key(k)) {
            m.extra[k] = std::move(it.value());
        }
    }
    return m;
}
util::Result<std::string> write_session_message(const SessionMessage& m) {
    try {
        return session_message_json(m).dump();
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

app::OrderedJson session_message_json(const SessionMessage& m) {
    app::OrderedJson o = stored::write(line_fields, m);
    if (m.extra.is_object()) {
        for (auto it = m.extra.begin(); it != m.extra.end(); ++it)
            o[it.key()] = stored::ordered_copy(it.value());
    }
    return o;
}

std::vector<HistoryMessage> to_history_messages(const std::vector<SessionMessage>& messages) {
    std::vector<HistoryMessage> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        if (is_failed_reply(m)) continue;
        out.push_back({m.role, m.content.is_string() ? m.content.get<std::string>() : std::string()});
    }
    return out;
}

namespace {

bool no_count(const std::optional<std::uint64_t>& v) {
    return !v;
}
bool no_model(const std::optional<std::string>& v) {
    return !v || v->empty();
}
bool answered(const bool& failed) {
    return !failed;
}

constexpr auto reply_fields = stored::table<ReplyKeys>(
    stored::field("usage_prompt_tokens", &ReplyKeys::prompt_tokens, stored::read_optional_count)
        .left_out_when(no_count),
    stored::field("usage_completion_tokens", &ReplyKeys::completion_tokens, stored::read_optional_count)
        .left_out_when(no_count),
    stored::field("model", &ReplyKeys::model, stored::read_text_or_null).left_out_when(no_model),
    stored::field("failed", &ReplyKeys::failed, stored::read_bool).left_out_when(answered));

}  // namespace

ReplyKeys reply_keys_of(const SessionMessage& message) {
    ReplyKeys keys;
    if (message.extra.is_object()) (void)stored::read(reply_fields, message.extra, keys);
    return keys;
}

app::Json with_reply_keys(std::optional<app::Json> extra, const ReplyKeys& keys) {
    app::Json out = extra && extra->is_object() ? std::move(*extra) : app::Json::object();
    const app::OrderedJson given = stored::write(reply_fields, keys);
    for (auto it = given.begin(); it != given.end(); ++it) out[it.key()] = app::Json(it.value());
    return out;
}

bool is_failed_reply(const SessionMessage& message) {
    return message.role == "assistant" && reply_keys_of(message).failed;
}

app::Json with_failed_mark(std::optional<app::Json> extra) {
    return with_reply_keys(std::move(extra), {.prompt_tokens = std::nullopt,
                                              .completion_tokens = std::nullopt,
                                              .model = std::nullopt,
                                              .failed = true});
}

}  // namespace session
