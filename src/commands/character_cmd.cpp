// The character commands of the window: list, read, create, edit, order and delete characters, and
// read and replace their soul.md, memory index and memory notes. Each handler answers a value or the
// operation's error text; the rows wrap that into the envelope. Rules live in src/character.
#include <functional>
#include <initializer_list>

#include "app/dispatch.hpp"
#include "character/character.hpp"
#include "commands/register.hpp"
#include "util/text.hpp"

namespace commands::character_cmd {

using app::Json;
using app::OrderedJson;
using character::CharacterConfig;

struct CreateCharacterRequest {
    std::string name;
    std::string avatar_emoji;
    std::string description;
    std::string welcome_message;
    std::string system_prompt;
    bool use_persona_preset = false;
    std::string persona_preset;
    std::string persona_prompt;
    std::vector<std::string> skill_ids;
    std::string tool_permission;
    std::string model_provider_id;
    std::string model_protocol;
    std::string model_id;
};

struct UpdateCharacterRequest {
    std::string character_id;
    character::CharacterChanges changes;
};

namespace {

// ---- reading request records from JSON: an object by key, or an array of the field values in
// declared order; unknown keys are ignored and null counts as absent for optional fields.

struct Field {
    std::string_view key;
    bool required;
    std::function<util::Status(const Json&)> read;
};

std::string json_type(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::number_float:
            return "floating point";
        default:
            return "integer";
    }
}

util::Error invalid_type(const Json& v, std::string_view expected) {
    return util::err("invalid type: " + json_type(v) + ", expected " + std::string(expected));
}

util::Status read_record(const Json& value, std::string_view name, std::initializer_list<Field> fields) {
    auto read_one = [](const Field& f, const Json& v) -> util::Status {
        if (v.is_null() && !f.required) return {};
        if (auto s = f.read(v); !s) return util::err("`" + std::string(f.key) + "`: " + s.error());
        return {};
    };
    if (value.is_object()) {
        for (const Field& f : fields) {
            auto it = value.find(f.key);
            if (it == value.end()) {
                if (f.required) return util::err("missing field `" + std::string(f.key) + "`");
                continue;
            }
            if (auto s = read_one(f, *it); !s) return s;
        }
        return {};
    }
    if (value.is_array()) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (i >= value.size()) {
                if (f.required)
                    return util::err("invalid length " + std::to_string(i) + ", expected struct " +
                                     std::string(name) + " with " + std::to_string(fields.size()) +
                                     " elements");
                break;
            }
            if (auto s = read_one(f, value[i]); !s) return s;
            ++i;
        }
        return {};
    }
    return invalid_type(value, "struct " + std::string(name));
}

template <class T>
util::Status read_value(const Json& v, T& out);

template <>
util::Status read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}
template <>
util::Status read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}
template <>
util::Status read_value(const Json& v, std::uint32_t& out) {
    // A JSON reader may hold a non-negative whole number as signed or unsigned; both count.
    if (v.is_number_unsigned() || v.is_number_integer()) {
        bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= 0xFFFFFFFFull
                        : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll;
        if (!fits) return util::err("invalid value: integer `" + v.dump() + "`, expected u32");
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return {};
    }
    return invalid_type(v, "u32");
}
template <>
util::Status read_value(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> list;
    for (const Json& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return {};
}

template <class T>
std::function<util::Status(const Json&)> into(T& field) {
    return [&field](const Json& v) { return read_value(v, field); };
}
template <class T>
std::function<util::Status(const Json&)> into(std::optional<T>& field) {
    return [&field](const Json& v) {
        T value{};
        if (auto s = read_value(v, value); !s) return s;
        field = std::move(value);
        return util::Status{};
    };
}

util::Result<CreateCharacterRequest> read_create_request(const Json& v) {
    CreateCharacterRequest r;
    auto s = read_record(v, "CreateCharacterRequest",
                         {
                             {"name", true, into(r.name)},
                             {"avatar_emoji", false, into(r.avatar_emoji)},
                             {"description", false, into(r.description)},
                             {"welcome_message", false, into(r.welcome_message)},
                             {"system_prompt", false, into(r.system_prompt)},
                             {"use_persona_preset", false, into(r.use_persona_preset)},
                             {"persona_preset", false, into(r.persona_preset)},
                             {"persona_prompt", false, into(r.persona_prompt)},
                             {"skill_ids", false, into(r.skill_ids)},
                             {"tool_permission", false, into(r.tool_permission)},
                             {"model_provider_id", false, into(r.model_provider_id)},
                             {"model_protocol", false, into(r.model_protocol)},
                             {"model_id", false, into(r.model_id)},
                         });
    if (!s) return s.take_error();
    return r;
}

util::Result<UpdateCharacterRequest> read_update_request(const Json& v) {
    UpdateCharacterRequest r;
    auto& c = r.changes;
    auto s = read_record(v, "UpdateCharacterRequest",
                         {
                             {"character_id", true, into(r.character_id)},
                             {"name", false, into(c.name)},
                             {"avatar_emoji", false, into(c.avatar_emoji)},
                             {"description", false, into(c.description)},
                             {"welcome_message", false, into(c.welcome_message)},
                             {"system_prompt", false, into(c.system_prompt)},
                             {"use_persona_preset", false, into(c.use_persona_preset)},
                             {"persona_preset", false, into(c.persona_preset)},
                             {"persona_prompt", false, into(c.persona_prompt)},
                             {"enabled", false, into(c.enabled)},
                             {"skill_ids", false, into(c.skill_ids)},
                             {"tool_permission", false, into(c.tool_permission)},
                             {"model_provider_id", false, into(c.model_provider_id)},
                             {"model_protocol", false, into(c.model_protocol)},
                             {"model_id", false, into(c.model_id)},
                             {"heartbeat_enabled", false, into(c.heartbeat_enabled)},
                             {"heartbeat_interval_hours", false, into(c.heartbeat_interval_hours)},
                             {"heartbeat_prompt", false, into(c.heartbeat_prompt)},
                         });
    if (!s) return s.take_error();
    return r;
}

OrderedJson optional_text(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The window's form of one character: all 21 fields in the record's order. Built straight into a
// reserved object: this runs for every character on every sidebar refresh.
OrderedJson character_to_item(const CharacterConfig& c) {
    OrderedJson item = OrderedJson::object();
    auto& fields = item.get_ref<OrderedJson::object_t&>();
    fields.reserve(21);
    fields.emplace_back("id", c.id);
    fields.emplace_back("name", c.name);
    fields.emplace_back("avatar_emoji", c.avatar_emoji);
    fields.emplace_back("description", c.description);
    fields.emplace_back("welcome_message", c.welcome_message);
    fields.emplace_back("system_prompt", c.system_prompt);
    fields.emplace_back("use_persona_preset", c.use_persona_preset);
    fields.emplace_back("persona_preset", c.persona_preset);
    fields.emplace_back("persona_prompt", c.persona_prompt);
    fields.emplace_back("enabled", c.enabled);
    fields.emplace_back("sort_order", c.sort_order);
    fields.emplace_back("skill_ids", c.skill_ids);
    fields.emplace_back("tool_permission", character::tool_permission_text(c.tool_permission));
    fields.emplace_back("model_provider_id", c.model_provider_id);
    fields.emplace_back("model_protocol", c.model_protocol);
    fields.emplace_back("model_id", c.model_id);
    fields.emplace_back("heartbeat_enabled", c.heartbeat_enabled);
    fields.emplace_back("heartbeat_interval_hours", c.heartbeat_interval_hours);
    fields.emplace_back("heartbeat_prompt", c.heartbeat_prompt);
    fields.emplace_back("last_heartbeat_at", optional_text(c.last_heartbeat_at));
    fields.emplace_back("default_session_id", optional_text(c.default_session_id));
    return item;
}

OrderedJson file_content(const std::string& character_id, std::string content) {
    OrderedJson out = OrderedJson::object();
    out["character_id"] = character_id;
    out["content"] = std::move(content);
    return out;
}

// The envelope of a handler's outcome, moving the value in (ApiResponse::from copies it).
app::ApiResponse reply(util::Result<OrderedJson>&& r) {
    if (!r) return app::ApiResponse::error_text(r.error());
    return app::ApiResponse::success(std::move(r).value());
}

util::Result<OrderedJson> item_of(util::Result<CharacterConfig> r) {
    if (!r) return r.take_error();
    return character_to_item(*r);
}

}  // namespace

util::Result<OrderedJson> list_characters_cmd() {
    auto list = character::load_character_store();
    if (!list) return list.take_error();
    OrderedJson items = OrderedJson::array();
    for (const CharacterConfig& c : *list) items.push_back(character_to_item(c));
    return items;
}

util::Result<OrderedJson> get_character_cmd(const std::string& character_id) {
    return item_of(character::get_character(character_id));
}

util::Result<OrderedJson> create_character_cmd(const CreateCharacterRequest& req) {
    CharacterConfig c;
    c.id.clear();
    c.name = req.name;
    c.avatar_emoji = util::is_blank(req.avatar_emoji) ? std::string("🤖") : req.avatar_emoji;
    c.description = req.description;
    c.welcome_message = req.welcome_message;
    c.system_prompt = req.system_prompt;
    c.use_persona_preset = req.use_persona_preset;
    c.persona_preset = req.persona_preset;
    c.persona_prompt = req.persona_prompt;
    c.skill_ids = req.skill_ids;
    c.tool_permission = character::parse_tool_permission(req.tool_permission);
    c.model_provider_id = req.model_provider_id;
    c.model_protocol = req.model_protocol;
    c.model_id = req.model_id;
    c.enabled = true;
    c.sort_order = 0;
    return item_of(character::create_character(std::move(c)));
}

util::Result<OrderedJson> update_character_cmd(const UpdateCharacterRequest& req) {
    return item_of(character::update_character(req.character_id, req.changes));
}

util::Status reorder_characters_cmd(const std::vector<std::string>& ordered_ids) {
    return character::reorder_characters(ordered_ids);
}

util::Status update_character_soul_cmd(const std::string& character_id, const std::string& content) {
    return character::write_character_soul(character_id, content);
}

util::Status update_character_memory_cmd(const std::string& character_id, const std::string& content) {
    return character::write_character_memory(character_id, content);
}

util::Result<OrderedJson> get_character_memory_detail_cmd(const std::string& character_id,
                                                          const std::string& slug) {
    auto text = character::read_character_memory_detail(character_id, slug);
    if (!text) return text.take_error();
    return file_content(character_id, std::move(*text));
}

util::Status update_character_memory_detail_cmd(const std::string& character_id, const std::string& slug,
                                                const std::string& content) {
    return character::write_character_memory_detail(character_id, slug, content);
}

util::Status delete_character_memory_detail_cmd(const std::string& character_id, const std::string& slug) {
    return character::delete_character_memory_detail(character_id, slug);
}

}  // namespace commands::character_cmd

namespace commands {

void register_character_commands(app::CommandTable& table) {
    namespace cc = character_cmd;
    using app::ApiResponse;
    using app::Args;
    namespace arg = app::arg;
    // Reads of a character file answer the id exactly as the window sent it.
    auto file_reply = [](const std::string& id, util::Result<std::string> text) {
        if (!text) return ApiResponse::error_text(text.error());
        return ApiResponse::success(cc::file_content(id, std::move(*text)));
    };

    table.add_sync("list_characters_cmd", {},
                   [](const Args&) { return cc::reply(cc::list_characters_cmd()); });
    table.add_sync("get_character_cmd", {arg::text("characterId")},
                   [](const Args& a) { return cc::reply(cc::get_character_cmd(a.text(0))); });
    table.add_sync("create_character_cmd",
                   {arg::record<cc::CreateCharacterRequest>("req", cc::read_create_request)},
                   [](const Args& a) {
                       return cc::reply(cc::create_character_cmd(a.record<cc::CreateCharacterRequest>(0)));
                   });
    table.add_sync("update_character_cmd",
                   {arg::record<cc::UpdateCharacterRequest>("req", cc::read_update_request)},
                   [](const Args& a) {
                       return cc::reply(cc::update_character_cmd(a.record<cc::UpdateCharacterRequest>(0)));
                   });
    table.add_sync("delete_character_cmd", {arg::text("characterId")},
                   [](const Args& a) { return ApiResponse::from(character::delete_character(a.text(0))); });
    table.add_sync("reorder_characters_cmd", {arg::text_list("orderedIds")}, [](const Args& a) {
        return ApiResponse::from(cc::reorder_characters_cmd(a.text_list(0)));
    });
    table.add_sync("get_character_soul_cmd", {arg::text("characterId")}, [file_reply](const Args& a) {
        return file_reply(a.text(0), character::read_character_soul(a.text(0)));
    });
    table.add_sync(
        "update_character_soul_cmd", {arg::text("characterId"), arg::text("content")},
        [](const Args& a) { return ApiResponse::from(cc::update_character_soul_cmd(a.text(0), a.text(1))); });
    table.add_sync("get_character_memory_cmd", {arg::text("characterId")}, [file_reply](const Args& a) {
        return file_reply(a.text(0), character::read_character_memory(a.text(0)));
    });
    table.add_sync("update_character_memory_cmd", {arg::text("characterId"), arg::text("content")},
                   [](const Args& a) {
                       return ApiResponse::from(cc::update_character_memory_cmd(a.text(0), a.text(1)));
                   });
    table.add_sync("list_character_memory_slugs_cmd", {arg::text("characterId")}, [](const Args& a) {
        return ApiResponse::from(character::list_character_memory_slugs(a.text(0)));
    });
    table.add_sync(
        "get_character_memory_detail_cmd", {arg::text("characterId"), arg::text("slug")},
        [](const Args& a) { return cc::reply(cc::get_character_memory_detail_cmd(a.text(0), a.text(1))); });
    table.add_sync(
        "update_character_memory_detail_cmd",
        {arg::text("characterId"), arg::text("slug"), arg::text("content")}, [](const Args& a) {
            return ApiResponse::from(cc::update_character_memory_detail_cmd(a.text(0), a.text(1), a.text(2)));
        });
    table.add_sync("delete_character_memory_detail_cmd", {arg::text("characterId"), arg::text("slug")},
                   [](const Args& a) {
                       return ApiResponse::from(cc::delete_character_memory_detail_cmd(a.text(0), a.text(1)));
                   });
}

}  // namespace commands
