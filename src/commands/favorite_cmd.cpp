// The favorite-message commands of the session view, over the favorites table.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "stats/stat.hpp"

namespace commands {

namespace {

using app::Json;

// Stops at the first problem, in the order of the array below: if session_id and message_role are
// both absent, only session_id is named. Keys not looked up here are ignored, and an empty string
// is accepted.
util::Result<stats::AddFavoriteRequest> read_add_favorite_request(const Json& v) {
    // Quotes the offending value in the message: the number 5 as session_id gives "invalid type:
    // number 5, expected a string".
    auto invalid = [](const Json& x, const char* expected) {
        return util::err("invalid type: " + std::string(x.type_name()) + " " + x.dump() + ", expected " +
                         expected);
    };
    if (!v.is_object()) return invalid(v, "struct AddFavoriteRequest");
    stats::AddFavoriteRequest r;
    // These are the required fields. Each entry points into r, so r must not be moved or replaced
    // before the loop has finished.
    std::pair<const char*, std::string*> fields[] = {{"session_id", &r.session_id},
                                                     {"character_id", &r.character_id},
                                                     {"message_role", &r.message_role},
                                                     {"message_content", &r.message_content},
                                                     {"message_timestamp", &r.message_timestamp}};
    for (auto& [name, out] : fields) {
        auto it = v.find(name);
        if (it == v.end()) return util::err(std::string("missing field `") + name + "`");
        // A null is refused here like any other non-string, unlike the note below.
        if (!it->is_string()) return invalid(*it, "a string");
        *out = it->get<std::string>();
    }
    // An absent note and a null note both leave r.note unset; an empty string is kept as a given
    // note.
    auto note = v.find("note");
    if (note != v.end() && !note->is_null()) {
        if (!note->is_string()) return invalid(*note, "a string");
        r.note = note->get<std::string>();
    }
    return r;
}

}  // namespace

}  // namespace commands

// The page's forms of the favourites records (the request keeps its own reader above: its texts
// name JSON's own type names).
namespace stats {

// Stands in the record's own namespace, where argument-dependent lookup on the tag can find it.
// The keys must stay equal to those looked up in read_add_favorite_request.
constexpr auto record_fields(app::RecordTag<AddFavoriteRequest>) {
    using R = AddFavoriteRequest;
    return app::table<R>("AddFavoriteRequest", app::field<&R::session_id>("session_id"),
                         app::field<&R::character_id>("character_id"), app::field<&R::message_role>("message_role"),
                         app::field<&R::message_content>("message_content"),
                         app::field<&R::message_timestamp>("message_timestamp"), app::field<&R::note>("note"));
}

// Has the request's six fields plus id and created_at, which the request reader never takes from
// the page.
constexpr auto record_fields(app::RecordTag<FavoriteItem>) {
    using R = FavoriteItem;
    return app::table<R>("FavoriteItem", app::field<&R::id>("id"), app::field<&R::session_id>("session_id"),
                         app::field<&R::character_id>("character_id"), app::field<&R::message_role>("message_role"),
                         app::field<&R::message_content>("message_content"),
                         app::field<&R::message_timestamp>("message_timestamp"), app::field<&R::note>("note"),
                         app::field<&R::created_at>("created_at"));
}

}  // namespace stats

namespace commands {

namespace {

util::Result<stats::FavoriteItem> add_favorite_cmd(const stats::AddFavoriteRequest& req) {
    return VX_TRY_PREFIXED("添加收藏失败: ", stats::add_favorite(req));
}

util::Result<std::vector<stats::FavoriteItem>> list_favorites_cmd(const std::optional<std::string>& character_id,
                                                                  std::optional<std::uint32_t> limit_arg,
                                                                  std::optional<std::uint32_t> offset_arg) {
    // The 32-bit argument is widened before it is clamped, so even 4294967295 stays positive and
    // ends as 1000. A missing limit gives 200 and a limit of 0 gives 1.
    std::int64_t limit = limit_arg.value_or(200);
    if (limit == 0) limit = 1;
    if (limit > 1000) limit = 1000;
    std::int64_t offset = offset_arg.value_or(0);
    return VX_TRY_PREFIXED("查询收藏列表失败: ", stats::list_favorites(character_id, limit, offset));
}

util::Status remove_favorite_cmd(const std::string& favorite_id) {
    // Only a failure is passed on, with its prefix; a successful removal answers without data.
    VX_TRY_PREFIXED("删除收藏失败: ", stats::remove_favorite(favorite_id));
    return {};
}

}  // namespace

// The top-level arguments use camel case, such as characterId, while the keys inside the records
// use underscores. The add command names its own reader, so its request is not read through the
// field table.
void register_favorite_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("add_favorite_cmd",
                   args(arg::record<stats::AddFavoriteRequest>("req", read_add_favorite_request)),
                   add_favorite_cmd);
    table.add_sync("list_favorites_cmd",
                   args(arg::opt_text("characterId"), arg::opt_u32("limit"), arg::opt_u32("offset")),
                   list_favorites_cmd);
    table.add_sync("remove_favorite_cmd", args(arg::text("favoriteId")), remove_favorite_cmd);
}

}  // namespace commands
