// Commands of the statistics database: pricing rules, the usage summary, database figures and the
// database location.
#include <cmath>

#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "commands/stat_cmd.hpp"
#include "stats/stat.hpp"

namespace commands {

namespace {

using app::Json;
using app::OrderedJson;

// Reader errors worded the way the page sees them from every request record.
std::string missing_field(const char* name) {
    return std::string("missing field `") + name + "`";
}
std::string invalid_type(const Json& v, const char* expected) {
    return "invalid type: " + std::string(v.type_name()) + " " + v.dump() + ", expected " + expected;
}

util::Result<std::optional<std::string>> opt_text_field(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return util::err(invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

util::Result<double> number_field(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return util::err(missing_field(name));
    if (!it->is_number()) return util::err(invalid_type(*it, "f64"));
    return it->get<double>();
}

util::Result<stats::UpsertPricingRuleInput> read_upsert_pricing_rule(const Json& v) {
    if (!v.is_object()) return util::err(invalid_type(v, "struct UpsertPricingRuleInput"));
    stats::UpsertPricingRuleInput in;
    in.provider_name = VX_TRY(opt_text_field(v, "provider_name"));
    in.protocol = VX_TRY(opt_text_field(v, "protocol"));
    auto model = v.find("model_id");
    if (model == v.end()) return util::err(missing_field("model_id"));
    if (!model->is_string()) return util::err(invalid_type(*model, "a string"));
    in.model_id = model->get<std::string>();
    in.prompt_price_per_million = VX_TRY(number_field(v, "prompt_price_per_million"));
    in.completion_price_per_million = VX_TRY(number_field(v, "completion_price_per_million"));
    in.currency = VX_TRY(opt_text_field(v, "currency"));
    in.note = VX_TRY(opt_text_field(v, "note"));
    return in;
}

struct UsageSummaryQuery {
    std::uint32_t days = 30;
    std::uint32_t model_limit = 20;
};

// A present key must hold a whole number 0..4294967295; null is refused like any other value.
util::Result<UsageSummaryQuery> read_usage_summary_query(const Json& v) {
    if (!v.is_object()) return util::err(invalid_type(v, "struct UsageSummaryQuery"));
    UsageSummaryQuery q;
    auto read_u32 = [&](const char* name, std::uint32_t& out) -> util::Status {
        auto it = v.find(name);
        if (it == v.end()) return {};
        bool fits = (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) ||
                    (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                     it->get<std::int64_t>() <= 0xFFFFFFFFll);
        if (!fits) return util::err(invalid_type(*it, "u32"));
        out = static_cast<std::uint32_t>(it->get<std::int64_t>());
        return {};
    };
    VX_TRY(read_u32("days", q.days));
    VX_TRY(read_u32("model_limit", q.model_limit));
    return q;
}

OrderedJson opt_json(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson pricing_rule_json(const stats::PricingRuleItem& r) {
    OrderedJson j = OrderedJson::object();
    j["provider_name"] = opt_json(r.provider_name);
    j["protocol"] = opt_json(r.protocol);
    j["model_id"] = r.model_id;
    j["prompt_price_per_million"] = r.prompt_price_per_million;
    j["completion_price_per_million"] = r.completion_price_per_million;
    j["currency"] = r.currency;
    j["note"] = opt_json(r.note);
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
    return j;
}

OrderedJson usage_summary_json(const stats::UsageSummary& s) {
    OrderedJson j = OrderedJson::object();
    j["generated_at"] = s.generated_at;
    j["start_at"] = s.start_at;
    j["end_at"] = s.end_at;
    j["days"] = s.days;
    j["total_events"] = s.total_events;
    j["total_prompt_tokens"] = s.total_prompt_tokens;
    j["total_completion_tokens"] = s.total_completion_tokens;
    j["total_tokens"] = s.total_tokens;
    j["total_cost"] = s.total_cost;
    OrderedJson currencies = OrderedJson::array();
    for (const auto& c : s.currency_costs) {
        OrderedJson item = OrderedJson::object();
        item["currency"] = c.currency;
        item["total_cost"] = c.total_cost;
        currencies.push_back(std::move(item));
    }
    j["currency_costs"] = std::move(currencies);
    OrderedJson models = OrderedJson::array();
    for (const auto& m : s.models) {
        OrderedJson item = OrderedJson::object();
        item["provider_name"] = opt_json(m.provider_name);
        item["protocol"] = opt_json(m.protocol);
        item["model_id"] = opt_json(m.model_id);
        item["currency"] = opt_json(m.currency);
        item["events"] = m.events;
        item["prompt_tokens"] = m.prompt_tokens;
        item["completion_tokens"] = m.completion_tokens;
        item["total_tokens"] = m.total_tokens;
        item["total_cost"] = m.total_cost;
        models.push_back(std::move(item));
    }
    j["models"] = std::move(models);
    return j;
}

app::ApiResponse list_token_pricing_cmd(const app::Args&) {
    auto rules = stats::list_pricing_rules();
    if (!rules) return app::ApiResponse::error_text(rules.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& r : *rules) items.push_back(pricing_rule_json(r));
    return app::ApiResponse::success(std::move(items));
}

app::ApiResponse upsert_token_pricing_cmd(const app::Args& a) {
    auto item = stats::upsert_pricing_rule(a.record<stats::UpsertPricingRuleInput>(0));
    if (!item) return app::ApiResponse::error_text(item.error());
    return app::ApiResponse::success(pricing_rule_json(*item));
}

app::ApiResponse get_token_usage_summary_cmd(const app::Args& a) {
    UsageSummaryQuery q = a.opt_record<UsageSummaryQuery>(0).value_or(UsageSummaryQuery{});
    auto summary = stats::get_usage_summary(q.days, q.model_limit);
    if (!summary) return app::ApiResponse::error_text(summary.error());
    return app::ApiResponse::success(usage_summary_json(*summary));
}

app::ApiResponse get_database_stats_cmd(const app::Args&) {
    auto s = stats::get_database_stats();
    if (!s) return app::ApiResponse::error_text(s.error());
    Json j = database_stats_json(*s);
    return app::ApiResponse::success(OrderedJson(j));
}

app::ApiResponse get_token_stat_storage_cmd(const app::Args&) {
    stats::StatStorageInfo info = stats::get_stat_storage_info();
    OrderedJson j = OrderedJson::object();
    j["stat_dir"] = info.stat_dir;
    j["db_path"] = info.db_path;
    return app::ApiResponse::success(std::move(j));
}

}  // namespace

app::Json database_stats_json(const stats::DatabaseStats& s) {
    Json j = Json::object();
    j["usage_events"] = s.usage_events;
    j["pricing_rules"] = s.pricing_rules;
    j["memory_entries"] = s.memory_entries;
    j["app_events"] = s.app_events;
    j["remote_chat_logs"] = s.remote_chat_logs;
    j["db_size_bytes"] = s.db_size_bytes;
    j["schema_version"] = s.schema_version;
    return j;
}

void register_stat_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("list_token_pricing_cmd", {}, list_token_pricing_cmd);
    table.add_sync("upsert_token_pricing_cmd",
                   {arg::record<stats::UpsertPricingRuleInput>("req", read_upsert_pricing_rule)},
                   upsert_token_pricing_cmd);
    table.add_sync("get_token_usage_summary_cmd",
                   {arg::opt_record<UsageSummaryQuery>("req", read_usage_summary_query)},
                   get_token_usage_summary_cmd);
    table.add_sync("get_database_stats_cmd", {}, get_database_stats_cmd);
    table.add_sync("get_token_stat_storage_cmd", {}, get_token_stat_storage_cmd);
}

}  // namespace commands
