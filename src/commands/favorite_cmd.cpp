// The favorite-message commands of the session view, over the favorites table.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "stats/stat.hpp"

namespace commands {

namespace {

using app::Json;
using app::OrderedJson;

util::Result<stats::AddFavoriteRequest> read_add_favorite_request(const Json& v) {
    auto invalid = [](const Json& x, const char* expected) {
        return util::err("invalid type: " + std::string(x.type_name()) + " " + x.dump() + ", expected " +
                         expected);
    };
    if (!v.is_object()) return invalid(v, "struct AddFavoriteRequest");
    stats::AddFavoriteRequest r;
    std::pair<const char*, std::string*> fields[] = {{"session_id", &r.session_id},
                                                     {"character_id", &r.character_id},
                                                     {"message_role", &r.message_role},
                                                     {"message_content", &r.message_content},
                                                     {"message_timestamp", &r.message_timestamp}};
    for (auto& [name, out] : fields) {
        auto it = v.find(name);
        if (it == v.end()) return util::err(std::string("missing field `") + name + "`");
        if (!it->is_string()) return invalid(*it, "a string");
        *out = it->get<std::string>();
    }
    auto note = v.find("note");
    if (note != v.end() && !note->is_null()) {
        if (!note->is_string()) return invalid(*note, "a string");
        r.note = note->get<std::string>();
    }
    return r;
}

OrderedJson favorite_json(const stats::FavoriteItem& f) {
    OrderedJson j = OrderedJson::object();
    j["id"] = f.id;
    j["session_id"] = f.session_id;
    j["character_id"] = f.character_id;
    j["message_role"] = f.message_role;
    j["message_content"] = f.message_content;
    j["message_timestamp"] = f.message_timestamp;
    j["note"] = f.note;
    j["created_at"] = f.created_at;
    return j;
}

app::ApiResponse add_favorite_cmd(const app::Args& a) {
    auto item = stats::add_favorite(a.record<stats::AddFavoriteRequest>(0));
    if (!item) return app::ApiResponse::error_text("添加收藏失败: " + item.error());
    return app::ApiResponse::success(favorite_json(*item));
}

app::ApiResponse list_favorites_cmd(const app::Args& a) {
    std::int64_t limit = a.opt_u32(1).value_or(200);
    if (limit == 0) limit = 1;
    if (limit > 1000) limit = 1000;
    std::int64_t offset = a.opt_u32(2).value_or(0);
    auto items = stats::list_favorites(a.opt_text(0), limit, offset);
    if (!items) return app::ApiResponse::error_text("查询收藏列表失败: " + items.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& f : *items) list.push_back(favorite_json(f));
    return app::ApiResponse::success(std::move(list));
}

app::ApiResponse remove_favorite_cmd(const app::Args& a) {
    return app::ApiResponse::from(stats::remove_favorite(a.text(0)), "删除收藏失败: ");
}

}  // namespace

void register_favorite_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("add_favorite_cmd",
                   {arg::record<stats::AddFavoriteRequest>("req", read_add_favorite_request)},
                   add_favorite_cmd);
    table.add_sync("list_favorites_cmd",
                   {arg::opt_text("characterId"), arg::opt_u32("limit"), arg::opt_u32("offset")},
                   list_favorites_cmd);
    table.add_sync("remove_favorite_cmd", {arg::text("favoriteId")}, remove_favorite_cmd);
}

}  // namespace commands
