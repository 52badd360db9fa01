// The usage summary: totals, costs per currency and the busiest model groups of a recent period.
#include "stat/internal.hpp"
#include "util/time_format.hpp"
#include "stat/stat.hpp"
#include "util/text.hpp"

using util::sqlite::Connection;
using util::sqlite::Statement;

namespace stats {

namespace {

// SUM gives NULL when no row has a value, so absent becomes 0. Negative values also become 0,
// because a plain cast would turn them into huge unsigned numbers.
std::uint64_t non_negative(std::optional<std::int64_t> v) {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// Expects the statement to hold the period's start as ?1 and its end as ?2, as the three queries
// below do.
util::Status bind_period(Statement& s, const std::string& start, const std::string& end) {
    if (auto b = s.bind_text(1, start); !b) return b;
    return s.bind_text(2, end);
}

}  // namespace

// Out-of-range arguments are clamped, not refused: days to 1..3650, model_limit to 1..100. Three
// queries then fill one summary on the same connection; the first failure returns its error and
// the partly filled summary is dropped.
util::Result<UsageSummary> get_usage_summary(std::uint32_t days, std::uint32_t model_limit) {
    if (days == 0) days = 1;
    if (days > 3650) days = 3650;
    if (model_limit == 0) model_limit = 1;
    if (model_limit > 100) model_limit = 100;

    // Both bounds come from one clock reading, so the period is a rolling one that ends now, not a
    // set of calendar days: 7 days reach back exactly 604800 seconds.
    auto end_tp = std::chrono::system_clock::now();
    auto start_tp = end_tp - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
    // created_at is a TEXT column, so SQLite compares these bounds with it as text. The period
    // filter depends on both using the same stamp form.
    std::string end = util::time_format::rfc3339_utc(end_tp);
    std::string start = util::time_format::rfc3339_utc(start_tp);

    return with_conn([&](Connection& conn) -> util::Result<UsageSummary> {
        UsageSummary out;
        out.generated_at = end;
        out.end_at = end;
        out.start_at = start;
        out.days = days;

        {
            const std::string e = "查询 token 汇总失败: ";
            // An aggregate without GROUP BY yields one row even when no event matches, with a
            // count of 0 and NULL sums. An empty period therefore gives zeros, while a missing row
            // is an error.
            auto s = conn.prepare(
                "SELECT COUNT(*), SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), "
                "SUM(total_cost) "
                "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2");
            if (!s) return util::err(e + s.error());
            if (auto b = bind_period(*s, start, end); !b) return util::err(e + b.error());
            auto row = s->step();
            if (!row) return util::err(e + row.error());
            if (!*row) return util::err(e + "没有结果");
            out.total_events = non_negative(s->column_opt_int64(0));
            out.total_prompt_tokens = non_negative(s->column_opt_int64(1));
            out.total_completion_tokens = non_negative(s->column_opt_int64(2));
            out.total_tokens = non_negative(s->column_opt_int64(3));
            // Rounding removes the noise of binary addition: 0.1 + 0.2 sums to 0.30000000000000004
            // and is reported as 0.3.
            out.total_cost = internal::round9(s->column_opt_double(4).value_or(0));
        }
        {
            // Events without a cost are left out, so a currency seen only on such events gets no
            // item. COALESCE puts NULL currencies in the group of the empty ones, which is why a
            // NULL in the result is treated as an error below.
            auto s = conn.prepare(
                "SELECT COALESCE(currency, '') AS cur, SUM(total_cost) AS cost FROM usage_events "
                "WHERE created_at >= ?1 AND created_at <= ?2 AND total_cost IS NOT NULL "
                "GROUP BY cur ORDER BY cost DESC");
            if (!s) return util::err("查询货币汇总失败: " + s.error());
            if (auto b = bind_period(*s, start, end); !b) return util::err("查询货币汇总失败: " + b.error());
            for (;;) {
                auto row = s->step();
                if (!row) return util::err("读取货币汇总失败: " + row.error());
                if (!*row) break;
                auto cur = s->column_text(0);
                if (!cur) return util::err("解析货币汇总失败: currency 为 NULL");
                UsageSummaryCurrencyItem item;
                item.currency = util::is_blank(*cur) ? std::string("USD") : *cur;
                item.total_cost = internal::round9(s->column_opt_double(1).value_or(0));
                out.currency_costs.push_back(std::move(item));
            }
        }
        {
            // Currency is part of the group, so costs in different currencies are not added
            // together; a model billed in two currencies takes two of the model_limit places.
            // Groups with equal token sums are ordered by event count, and those with no token
            // counts come last, since SQLite sorts NULL lowest.
            auto s = conn.prepare(
                "SELECT provider_name, protocol, model_id, currency, COUNT(*) AS events, SUM(prompt_tokens), "
                "SUM(completion_tokens), SUM(total_tokens) AS tokens, SUM(total_cost) FROM usage_events "
                "WHERE created_at >= ?1 AND created_at <= ?2 "
                "GROUP BY provider_name, protocol, model_id, currency "
                "ORDER BY tokens DESC, events DESC LIMIT ?3");
            if (!s) return util::err("查询模型统计失败: " + s.error());
            util::Status b = bind_period(*s, start, end);
            // The limit is bound only if the period was, so the one check below reports whichever
            // bind failed first.
            if (b) b = s->bind_int64(3, model_limit);
            if (!b) return util::err("查询模型统计失败: " + b.error());
            for (;;) {
                auto row = s->step();
                if (!row) return util::err("读取模型统计失败: " + row.error());
                if (!*row) break;
                UsageSummaryModelItem item;
                // NULL and empty text both reach the caller as absent, so it has a single case to
                // handle for an unknown field.
                auto text_or_null = [&](int i) -> std::optional<std::string> {
                    auto t = s->column_text(i);
                    if (t && t->empty()) return std::nullopt;
                    return t;
                };
                item.provider_name = text_or_null(0);
                item.protocol = text_or_null(1);
                item.model_id = text_or_null(2);
                item.currency = text_or_null(3);
                item.events = non_negative(s->column_opt_int64(4));
                item.prompt_tokens = non_negative(s->column_opt_int64(5));
                item.completion_tokens = non_negative(s->column_opt_int64(6));
                item.total_tokens = non_negative(s->column_opt_int64(7));
                item.total_cost = internal::round9(s->column_opt_double(8).value_or(0));
                out.models.push_back(std::move(item));
            }
        }
        return out;
    });
}

}  // namespace stats
