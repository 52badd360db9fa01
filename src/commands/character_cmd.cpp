// The character commands of the window: list, read, create, edit, order and delete characters, and
// read and replace their soul.md, memory index and memory notes. Each handler answers a value or the
// operation's error text; the rows wrap that into the envelope. Rules live in src/character.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "character/character.hpp"
#include "commands/register.hpp"
#include "util/text.hpp"

namespace commands::character_cmd {

using app::Json;
using app::OrderedJson;
using character::CharacterConfig;

// What the window may choose for a new character. It has no enabled, sort order or heartbeat
// fields; create_character_cmd sets the first two itself and leaves the heartbeat at the defaults
// of CharacterConfig.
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

// The id is kept apart from the changes so that update_character_cmd can hand the CharacterChanges
// on as one value.
struct UpdateCharacterRequest {
    std::string character_id;
    character::CharacterChanges changes;
};

// The request records: their field order is also their positional form.
constexpr auto record_fields(app::RecordTag<CreateCharacterRequest>) {
    using R = CreateCharacterRequest;
    // Because of positional_form, a new field belongs at the end: name is position 0, avatar_emoji
    // 1 and skill_ids 8, and a field put in between would shift everything behind it. Only name
    // lacks keep_default, so it is the one field without a default to fall back on.
    return app::table<R>(
               "CreateCharacterRequest", app::field<&R::name>("name"),
               app::field<&R::avatar_emoji>("avatar_emoji").keep_default(),
               app::field<&R::description>("description").keep_default(),
               app::field<&R::welcome_message>("welcome_message").keep_default(),
               app::field<&R::system_prompt>("system_prompt").keep_default(),
               app::field<&R::use_persona_preset>("use_persona_preset").keep_default(),
               app::field<&R::persona_preset>("persona_preset").keep_default(),
               app::field<&R::persona_prompt>("persona_prompt").keep_default(),
               app::field<&R::skill_ids>("skill_ids").keep_default(),
               app::field<&R::tool_permission>("tool_permission").keep_default(),
               app::field<&R::model_provider_id>("model_provider_id").keep_default(),
               app::field<&R::model_protocol>("model_protocol").keep_default(),
               app::field<&R::model_id>("model_id").keep_default())
        .positional_form();
}

constexpr auto record_fields(app::RecordTag<UpdateCharacterRequest>) {
    using R = UpdateCharacterRequest;
    using C = character::CharacterChanges;
    // The pairs of member pointers reach through changes into CharacterChanges, so the window
    // sends name, enabled and the rest beside character_id and not in a nested object. Positions
    // differ from the create request: character_id and enabled come before skill_ids, which moves
    // it from 8 to 10.
    return app::table<R>(
               "UpdateCharacterRequest", app::field<&R::character_id>("character_id"),
               app::field<&R::changes, &C::name>("name"), app::field<&R::changes, &C::avatar_emoji>("avatar_emoji"),
               app::field<&R::changes, &C::description>("description"),
               app::field<&R::changes, &C::welcome_message>("welcome_message"),
               app::field<&R::changes, &C::system_prompt>("system_prompt"),
               app::field<&R::changes, &C::use_persona_preset>("use_persona_preset"),
               app::field<&R::changes, &C::persona_preset>("persona_preset"),
               app::field<&R::changes, &C::persona_prompt>("persona_prompt"),
               app::field<&R::changes, &C::enabled>("enabled"), app::field<&R::changes, &C::skill_ids>("skill_ids"),
               app::field<&R::changes, &C::tool_permission>("tool_permission"),
               app::field<&R::changes, &C::model_provider_id>("model_provider_id"),
               app::field<&R::changes, &C::model_protocol>("model_protocol"),
               app::field<&R::changes, &C::model_id>("model_id"),
               app::field<&R::changes, &C::heartbeat_enabled>("heartbeat_enabled"),
               app::field<&R::changes, &C::heartbeat_interval_hours>("heartbeat_interval_hours"),
               app::field<&R::changes, &C::heartbeat_prompt>("heartbeat_prompt"))
        .positional_form();
}

// The content of one character file with the id exactly as the window sent it.
struct CharacterFileContent {
    // Echoed from the request, so the window can match an answer to the character it asked about.
    std::string character_id;
    std::string content;
};

constexpr auto record_fields(app::RecordTag<CharacterFileContent>) {
    using R = CharacterFileContent;
    return app::table<R>("CharacterFileContent", app::field<&R::character_id>("character_id"),
                         app::field<&R::content>("content"));
}

}  // namespace commands::character_cmd

namespace character {

namespace {
// Gives app::computed a function that returns a string of its own. It is the counterpart of
// parse_tool_permission, which create_character_cmd uses for the way in.
std::string tool_permission_of(const CharacterConfig& c) { return std::string(tool_permission_text(c.tool_permission)); }
}  // namespace

// The window's form of one character: all 21 fields in the record's order.
constexpr auto record_fields(app::RecordTag<CharacterConfig>) {
    using R = CharacterConfig;
    // tool_permission is computed because the window gets it as text, while CharacterConfig holds
    // the parsed value. The overload lives in namespace character so that lookup by the type of
    // its argument finds it; the handlers below can then answer with CharacterConfig directly.
    return app::table<R>(
        "CharacterConfig", app::field<&R::id>("id"), app::field<&R::name>("name"),
        app::field<&R::avatar_emoji>("avatar_emoji"), app::field<&R::description>("description"),
        app::field<&R::welcome_message>("welcome_message"), app::field<&R::system_prompt>("system_prompt"),
        app::field<&R::use_persona_preset>("use_persona_preset"), app::field<&R::persona_preset>("persona_preset"),
        app::field<&R::persona_prompt>("persona_prompt"), app::field<&R::enabled>("enabled"),
        app::field<&R::sort_order>("sort_order"), app::field<&R::skill_ids>("skill_ids"),
        app::computed<R>("tool_permission", &tool_permission_of),
        app::field<&R::model_provider_id>("model_provider_id"), app::field<&R::model_protocol>("model_protocol"),
        app::field<&R::model_id>("model_id"), app::field<&R::heartbeat_enabled>("heartbeat_enabled"),
        app::field<&R::heartbeat_interval_hours>("heartbeat_interval_hours"),
        app::field<&R::heartbeat_prompt>("heartbeat_prompt"), app::field<&R::last_heartbeat_at>("last_heartbeat_at"),
        app::field<&R::default_session_id>("default_session_id"));
}

}  // namespace character

namespace commands::character_cmd {

// Answers the loaded store as it comes, with no sorting or filtering here, so disabled characters
// are not taken out at this point.
util::Result<std::vector<CharacterConfig>> list_characters_cmd() {
    return character::load_character_store();
}

util::Result<CharacterConfig> get_character_cmd(const std::string& character_id) {
    return character::get_character(character_id);
}

// Copies the request field by field into a fresh CharacterConfig and answers with the character
// that create_character returns, not with the local one. A field added to the request has to be
// copied here too, or it is silently dropped.
util::Result<CharacterConfig> create_character_cmd(const CreateCharacterRequest& req) {
    CharacterConfig c;
    // The id is left empty on purpose: the request has no field for one, so the window cannot pick
    // it.
    c.id.clear();
    c.name = req.name;
    // An avatar of only spaces counts as missing and becomes the robot. Any other text is taken as
    // sent, without trimming. The update command has no such fallback and passes its value on
    // unchanged.
    c.avatar_emoji = util::is_blank(req.avatar_emoji) ? std::string("🤖") : req.avatar_emoji;
    c.description = req.description;
    c.welcome_message = req.welcome_message;
    c.system_prompt = req.system_prompt;
    c.use_persona_preset = req.use_persona_preset;
    c.persona_preset = req.persona_preset;
    c.persona_prompt = req.persona_prompt;
    c.skill_ids = req.skill_ids;
    // The parser gives a plain value and not a Result, so this handler has no error branch for
    // permission text it does not know.
    c.tool_permission = character::parse_tool_permission(req.tool_permission);
    c.model_provider_id = req.model_provider_id;
    c.model_protocol = req.model_protocol;
    c.model_id = req.model_id;
    // Set here and not taken from the request, so a new character is handed over enabled and with
    // sort order 0 whatever the window sent.
    c.enabled = true;
    c.sort_order = 0;
    return character::create_character(std::move(c));
}

// Passes the changes on untouched, without checks or defaults of its own, and answers with the
// character as update_character returns it, so the window can refresh its row from the reply.
util::Result<CharacterConfig> update_character_cmd(const UpdateCharacterRequest& req) {
    return character::update_character(req.character_id, req.changes);
}

// Takes the ids as a list in the wanted order. Unknown, repeated or left-out ids are not looked at
// here; the outcome is whatever reorder_characters decides.
util::Status reorder_characters_cmd(const std::vector<std::string>& ordered_ids) {
    return character::reorder_characters(ordered_ids);
}

// Replaces the text as a whole: content is the full new soul.md and not a piece to append. The
// same holds for the memory commands below.
util::Status update_character_soul_cmd(const std::string& character_id, const std::string& content) {
    return character::write_character_soul(character_id, content);
}

util::Status update_character_memory_cmd(const std::string& character_id, const std::string& content) {
    return character::write_character_memory(character_id, content);
}

util::Result<CharacterFileContent> get_character_memory_detail_cmd(const std::string& character_id,
                                                                   const std::string& slug) {
    // If the read fails, VX_TRY returns its error from the handler and no content record is built.
    // The slug is not part of the answer, so a window with several notes open has to remember
    // which one it asked for.
    return CharacterFileContent{character_id, VX_TRY(character::read_character_memory_detail(character_id, slug))};
}

util::Result<CharacterFileContent> get_character_soul_cmd(const std::string& character_id) {
    return CharacterFileContent{character_id, VX_TRY(character::read_character_soul(character_id))};
}

util::Result<CharacterFileContent> get_character_memory_cmd(const std::string& character_id) {
    return CharacterFileContent{character_id, VX_TRY(character::read_character_memory(character_id))};
}

util::Status delete_character_cmd(const std::string& character_id) {
    return character::delete_character(character_id);
}

// The slugs listed here are what the three memory detail commands take to name one note.
util::Result<std::vector<std::string>> list_character_memory_slugs_cmd(const std::string& character_id) {
    return character::list_character_memory_slugs(character_id);
}

// Character id, slug and content are all strings, so their order here has to agree with the order
// of the arguments in the table row; the compiler would not notice a swap.
util::Status update_character_memory_detail_cmd(const std::string& character_id, const std::string& slug,
                                                const std::string& content) {
    return character::write_character_memory_detail(character_id, slug, content);
}

util::Status delete_character_memory_detail_cmd(const std::string& character_id, const std::string& slug) {
    return character::delete_character_memory_detail(character_id, slug);
}

}  // namespace commands::character_cmd

namespace commands {

// Ties each command name to its handler. Arguments are matched to handler parameters by position,
// while the window addresses them by the names given here, so renaming characterId or orderedIds
// breaks its calls even though the code still compiles.
void register_character_commands(app::CommandTable& table) {
    using namespace character_cmd;
    using app::args;
    using namespace app::arg;
    table.add_sync("list_characters_cmd", args(), list_characters_cmd);
    table.add_sync("get_character_cmd", args(text("characterId")), get_character_cmd);
    // Create and update take one record named req; the other commands with input take loose
    // arguments. Inside req the keys are written like character_id, outside it like characterId.
    table.add_sync("create_character_cmd", args(record<CreateCharacterRequest>("req")), create_character_cmd);
    table.add_sync("update_character_cmd", args(record<UpdateCharacterRequest>("req")), update_character_cmd);
    table.add_sync("delete_character_cmd", args(text("characterId")), delete_character_cmd);
    table.add_sync("reorder_characters_cmd", args(text_list("orderedIds")), reorder_characters_cmd);
    table.add_sync("get_character_soul_cmd", args(text("characterId")), get_character_soul_cmd);
    table.add_sync("update_character_soul_cmd", args(text("characterId"), text("content")),
                   update_character_soul_cmd);
    table.add_sync("get_character_memory_cmd", args(text("characterId")), get_character_memory_cmd);
    table.add_sync("update_character_memory_cmd", args(text("characterId"), text("content")),
                   update_character_memory_cmd);
    table.add_sync("list_character_memory_slugs_cmd", args(text("characterId")), list_character_memory_slugs_cmd);
    table.add_sync("get_character_memory_detail_cmd", args(text("characterId"), text("slug")),
                   get_character_memory_detail_cmd);
    // The row with the most loose arguments: characterId, slug and content, in the order of the
    // handler's parameters.
    table.add_sync("update_character_memory_detail_cmd", args(text("characterId"), text("slug"), text("content")),
                   update_character_memory_detail_cmd);
    table.add_sync("delete_character_memory_detail_cmd", args(text("characterId"), text("slug")),
                   delete_character_memory_detail_cmd);
}

}  // namespace commands
