// The character commands of the window: list, read, create, edit, order and delete characters, and
// read and replace their soul.md, memory index and memory notes. Each handler answers a value or the
// operation's error text; the rows wrap that into the envelope. Rules live in src/character.
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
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

// The request records in their declared field order, which is also their positional form.
constexpr std::string_view kCreateFields[] = {
    "name",           "avatar_emoji",    "description",    "welcome_message", "system_prompt",
    "use_persona_preset", "persona_preset", "persona_prompt", "skill_ids",      "tool_permission",
    "model_provider_id", "model_protocol", "model_id",
};
constexpr std::string_view kUpdateFields[] = {
    "character_id",      "name",           "avatar_emoji",      "description",
    "welcome_message",   "system_prompt",  "use_persona_preset", "persona_preset",
    "persona_prompt",    "enabled",        "skill_ids",         "tool_permission",
    "model_provider_id", "model_protocol", "model_id",          "heartbeat_enabled",
    "heartbeat_interval_hours", "heartbeat_prompt",
};

util::Result<CreateCharacterRequest> read_create_request(const Json& v) {
    app::JsonFields f(v, "CreateCharacterRequest", kCreateFields);
    auto text = [&f](std::string_view key) { return f.opt_text(key).value_or(std::string()); };
    CreateCharacterRequest r;
    r.name = f.text("name");
    r.avatar_emoji = text("avatar_emoji");
    r.description = text("description");
    r.welcome_message = text("welcome_message");
    r.system_prompt = text("system_prompt");
    r.use_persona_preset = f.opt_boolean("use_persona_preset").value_or(false);
    r.persona_preset = text("persona_preset");
    r.persona_prompt = text("persona_prompt");
    r.skill_ids = f.opt_text_list("skill_ids").value_or(std::vector<std::string>());
    r.tool_permission = text("tool_permission");
    r.model_provider_id = text("model_provider_id");
    r.model_protocol = text("model_protocol");
    r.model_id = text("model_id");
    if (!f.ok()) return f.error();
    return r;
}

util::Result<UpdateCharacterRequest> read_update_request(const Json& v) {
    app::JsonFields f(v, "UpdateCharacterRequest", kUpdateFields);
    UpdateCharacterRequest r;
    auto& c = r.changes;
    r.character_id = f.text("character_id");
    c.name = f.opt_text("name");
    c.avatar_emoji = f.opt_text("avatar_emoji");
    c.description = f.opt_text("description");
    c.welcome_message = f.opt_text("welcome_message");
    c.system_prompt = f.opt_text("system_prompt");
    c.use_persona_preset = f.opt_boolean("use_persona_preset");
    c.persona_preset = f.opt_text("persona_preset");
    c.persona_prompt = f.opt_text("persona_prompt");
    c.enabled = f.opt_boolean("enabled");
    c.skill_ids = f.opt_text_list("skill_ids");
    c.tool_permission = f.opt_text("tool_permission");
    c.model_provider_id = f.opt_text("model_provider_id");
    c.model_protocol = f.opt_text("model_protocol");
    c.model_id = f.opt_text("model_id");
    c.heartbeat_enabled = f.opt_boolean("heartbeat_enabled");
    if (auto hours = f.opt_unsigned("heartbeat_interval_hours", UINT32_MAX))
        c.heartbeat_interval_hours = static_cast<std::uint32_t>(*hours);
    c.heartbeat_prompt = f.opt_text("heartbeat_prompt");
    if (!f.ok()) return f.error();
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
    return character_to_item(VX_TRY(std::move(r)));
}

}  // namespace

util::Result<OrderedJson> list_characters_cmd() {
    auto list = VX_TRY(character::load_character_store());
    OrderedJson items = OrderedJson::array();
    for (const CharacterConfig& c : list) items.push_back(character_to_item(c));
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
    return file_content(character_id, VX_TRY(character::read_character_memory_detail(character_id, slug)));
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
