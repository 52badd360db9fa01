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

// Reader errors worded the way the page sees them from every request record.
std::string missing_field(const char* name) {
    return std::string("missing field `") + name + "`";
}
// Joins the JSON type name, the dumped value and the expected type, so the refused value itself
// appears in the error text.
std::string invalid_type(const Json& v, const char* expected) {
    return "invalid type: " + std::string(v.type_name()) + " " + v.dump() + ", expected " + expected;
}

// A missing key and an explicit null both give an empty optional; an empty string stays a present
// value. Any other type is an error.
util::Result<std::optional<std::string>> opt_text_field(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return util::err(invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// Whole numbers are accepted as well and converted to double. Unlike the optional text fields,
// null is refused here, since it is not a number.
util::Result<double> number_field(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return util::err(missing_field(name));
    if (!it->is_number()) return util::err(invalid_type(*it, "f64"));
    return it->get<double>();
}

// Checks presence and type only, and stops at the first error, so the order of the reads decides
// which problem is reported when several fields are wrong. Keys that are not named here are
// ignored.
util::Result<stats::UpsertPricingRuleInput> read_upsert_pricing_rule(const Json& v) {
    if (!v.is_object()) return util::err(invalid_type(v, "struct UpsertPricingRuleInput"));
    stats::UpsertPricingRuleInput in;
    in.provider_name = VX_TRY(opt_text_field(v, "provider_name"));
    in.protocol = VX_TRY(opt_text_field(v, "protocol"));
    // model_id is read by hand because it is required text: a missing key and a null are both
    // errors, but with different wording.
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

// These defaults apply in two cases: the whole query is absent, or a single key is missing from
// it.
struct UsageSummaryQuery {
    std::uint32_t days = 30;
    std::uint32_t model_limit = 20;
};

// A present key must hold a whole number 0..4294967295; null is refused like any other value.
util::Result<UsageSummaryQuery> read_usage_summary_query(const Json& v) {
    if (!v.is_object()) return util::err(invalid_type(v, "struct UsageSummaryQuery"));
    UsageSummaryQuery q;
    // Writes to out only after the value has passed, so a missing key leaves the default in place.
    // With {"days": 7} the result is 7 days and the default limit of 20 models.
    auto read_u32 = [&](const char* name, std::uint32_t& out) -> util::Status {
        auto it = v.find(name);
        if (it == v.end()) return {};
        // Unsigned and signed storage are tested separately so that either form of a whole number
        // passes. For example, 4294967295 fits, while 4294967296, -1 and 7.5 are refused.
        bool fits = (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) ||
                    (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                     it->get<std::int64_t>() <= 0xFFFFFFFFll);
        if (!fits) return util::err(invalid_type(*it, "u32"));
        // The test above has bounded the value to 32 bits, so neither conversion can lose
        // anything.
        out = static_cast<std::uint32_t>(it->get<std::int64_t>());
        return {};
    };
    VX_TRY(read_u32("days", q.days));
    VX_TRY(read_u32("model_limit", q.model_limit));
    return q;
}

}  // namespace

}  // namespace commands

namespace stats {

// The record_fields overloads for the statistics types sit in namespace stats so that
// argument-dependent lookup finds them through the type inside RecordTag. Moving them into
// commands would hide them from generic code that relies on that lookup. Each entry ties a member
// to its JSON key, so renaming a key string changes what the page sees, while renaming a member
// does not.
constexpr auto record_fields(app::RecordTag<UpsertPricingRuleInput>) {
    using R = UpsertPricingRuleInput;
    return app::table<R>("UpsertPricingRuleInput", app::field<&R::provider_name>("provider_name"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"),
                         app::field<&R::prompt_price_per_million>("prompt_price_per_million"),
                         app::field<&R::completion_price_per_million>("completion_price_per_million"),
                         app::field<&R::currency>("currency"), app::field<&R::note>("note"));
}

// Holds the same seven fields as the input table, in the same order, followed by the two time
// stamps.
constexpr auto record_fields(app::RecordTag<PricingRuleItem>) {
    using R = PricingRuleItem;
    return app::table<R>("PricingRuleItem", app::field<&R::provider_name>("provider_name"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"),
                         app::field<&R::prompt_price_per_million>("prompt_price_per_million"),
                         app::field<&R::completion_price_per_million>("completion_price_per_million"),
                         app::field<&R::currency>("currency"), app::field<&R::note>("note"),
                         app::field<&R::created_at>("created_at"), app::field<&R::updated_at>("updated_at"));
}

constexpr auto record_fields(app::RecordTag<UsageSummaryCurrencyItem>) {
    using R = UsageSummaryCurrencyItem;
    return app::table<R>("UsageSummaryCurrencyItem", app::field<&R::currency>("currency"),
                         app::field<&R::total_cost>("total_cost"));
}

constexpr auto record_fields(app::RecordTag<UsageSummaryModelItem>) {
    using R = UsageSummaryModelItem;
    return app::table<R>("UsageSummaryModelItem", app::field<&R::provider_name>("provider_name"),
                         app::field<&R::protocol>("protocol"), app::field<&R::model_id>("model_id"),
                         app::field<&R::currency>("currency"), app::field<&R::events>("events"),
                         app::field<&R::prompt_tokens>("prompt_tokens"),
                         app::field<&R::completion_tokens>("completion_tokens"),
                         app::field<&R::total_tokens>("total_tokens"), app::field<&R::total_cost>("total_cost"));
}

// The tables for the currency and model items stand above this one, which lists currency_costs and
// models as its last two fields.
constexpr auto record_fields(app::RecordTag<UsageSummary>) {
    using R = UsageSummary;
    return app::table<R>("UsageSummary", app::field<&R::generated_at>("generated_at"),
                         app::field<&R::start_at>("start_at"), app::field<&R::end_at>("end_at"),
                         app::field<&R::days>("days"), app::field<&R::total_events>("total_events"),
                         app::field<&R::total_prompt_tokens>("total_prompt_tokens"),
                         app::field<&R::total_completion_tokens>("total_completion_tokens"),
                         app::field<&R::total_tokens>("total_tokens"), app::field<&R::total_cost>("total_cost"),
                         app::field<&R::currency_costs>("currency_costs"), app::field<&R::models>("models"));
}

constexpr auto record_fields(app::RecordTag<StatStorageInfo>) {
    using R = StatStorageInfo;
    return app::table<R>("StatStorageInfo", app::field<&R::stat_dir>("stat_dir"), app::field<&R::db_path>("db_path"));
}

}  // namespace stats

namespace commands {

namespace {

// The page's form of the query; read by its own reader above (null refused).
constexpr auto record_fields(app::RecordTag<UsageSummaryQuery>) {
    using R = UsageSummaryQuery;
    // refuse_null keeps the table in step with read_u32, where a present null fails the number
    // test and is reported against "u32".
    return app::table<R>("UsageSummaryQuery", app::field<&R::days>("days").refuse_null("u32"),
                         app::field<&R::model_limit>("model_limit").refuse_null("u32"));
}

// The result, error included, is handed on unchanged; the same holds for the other forwarding
// commands below.
util::Result<std::vector<stats::PricingRuleItem>> list_token_pricing_cmd() {
    return stats::list_pricing_rules();
}

util::Result<stats::PricingRuleItem> upsert_token_pricing_cmd(const stats::UpsertPricingRuleInput& req) {
    return stats::upsert_pricing_rule(req);
}

// An absent request becomes a default query, so calling without arguments asks for 30 days and at
// most 20 models.
util::Result<stats::UsageSummary> get_token_usage_summary_cmd(const std::optional<UsageSummaryQuery>& req) {
    UsageSummaryQuery q = req.value_or(UsageSummaryQuery{});
    return stats::get_usage_summary(q.days, q.model_limit);
}

// The field table for this result is in stat_cmd.hpp, not among the tables above, because the
// data-management commands use it too.
util::Result<stats::DatabaseStats> get_database_stats_cmd() {
    return stats::get_database_stats();
}

util::Result<stats::StatStorageInfo> get_token_stat_storage_cmd() {
    return stats::get_stat_storage_info();
}

}  // namespace

// The strings are the command names callers use, so they must stay the same even if a handler is
// renamed. The entries in args must agree in order and type with the parameters of the handler.
void register_stat_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("list_token_pricing_cmd", args(), list_token_pricing_cmd);
    // The custom reader is passed explicitly, so its error texts and its rules on null apply to
    // this argument.
    table.add_sync("upsert_token_pricing_cmd",
                   args(arg::record<stats::UpsertPricingRuleInput>("req", read_upsert_pricing_rule)),
                   upsert_token_pricing_cmd);
    // opt_record lets the caller leave out "req" altogether, which is why the handler takes an
    // optional; the pricing command above requires its record.
    table.add_sync("get_token_usage_summary_cmd",
                   args(arg::opt_record<UsageSummaryQuery>("req", read_usage_summary_query)),
                   get_token_usage_summary_cmd);
    table.add_sync("get_database_stats_cmd", args(), get_database_stats_cmd);
    table.add_sync("get_token_stat_storage_cmd", args(), get_token_stat_storage_cmd);
}

}  // namespace commands
