// The usage summary: totals, costs per currency and the busiest model groups of a recent period.
// Whole days inside the period come from the per-day rollup (rollup.cpp); the events of the two
// edge days are read one by one. One query gathers both, grouped by model group; totals, currencies
// and the ranking are made from those groups here.
#include <algorithm>
#include <map>
#include <vector>

#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

using util::sqlite::Connection;
using util::sqlite::Statement;

namespace stats {

namespace {

std::uint64_t non_negative(std::optional<std::int64_t> v) {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// The group keys of the rollup ('' for NULL, '=' before a value), for the edge events too.
#define VX_KEY(column) "CASE WHEN " column " IS NULL THEN '' ELSE '=' || " column " END"

// ?1 start, ?2 end, ?3 the first text after every text of the start day, ?4 the end day, ?5 the start
// day. Groups come out in key order, the order GROUP BY on the events gives.
constexpr const char* kGroupsSql =
    "SELECT provider_key, protocol_key, model_key, currency_key, SUM(events), SUM(prompt_tokens), "
    "SUM(completion_tokens), SUM(total_tokens), SUM(total_tokens_count), SUM(cost_nanos), SUM(cost_count) "
    "FROM (SELECT provider_key, protocol_key, model_key, currency_key, events, prompt_tokens, "
    "completion_tokens, total_tokens, total_tokens_count, cost_nanos, cost_count FROM usage_daily "
    "WHERE day > ?5 AND day < ?4 "
    "UNION ALL SELECT " VX_KEY("provider_name") ", " VX_KEY("protocol") ", " VX_KEY("model_id") ", " VX_KEY(
        "currency") ", 1, COALESCE(prompt_tokens, 0), COALESCE(completion_tokens, 0), COALESCE(total_tokens, "
                    "0), total_tokens IS NOT NULL, COALESCE(CAST(ROUND(total_cost * 1e9) AS INTEGER), 0), "
                    "total_cost IS NOT NULL FROM usage_events "
                    "WHERE (created_at >= ?1 AND created_at < ?3) OR (created_at >= ?4 AND created_at <= ?2)) "
                    "GROUP BY provider_key, protocol_key, model_key, currency_key "
                    "ORDER BY provider_key, protocol_key, model_key, currency_key";
#undef VX_KEY

struct Group {
    std::optional<std::string> provider_name, protocol, model_id, currency;  // NULL as absent
    std::int64_t events = 0, prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
    std::int64_t total_tokens_count = 0, cost_nanos = 0, cost_count = 0;
};

std::optional<std::string> from_key(std::optional<std::string> key) {
    if (!key || key->empty()) return std::nullopt;
    return key->substr(1);
}

double cost_of(std::int64_t nanos) {
    return internal::round9(static_cast<double>(nanos) / 1000000000.0);
}

// An absent or empty text reads as absent, as the page expects.
std::optional<std::string> shown(const std::optional<std::string>& text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The text just after every text that starts with `prefix` (its last byte raised by one); the
// prefix is the ASCII day of an RFC 3339 time stamp, so the raised byte never overflows.
std::string after_prefix(std::string prefix) {
    if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

}  // namespace

util::Result<UsageSummary> get_usage_summary(std::uint32_t days, std::uint32_t model_limit) {
    if (days == 0) days = 1;
    if (days > 3650) days = 3650;
    if (model_limit == 0) model_limit = 1;
    if (model_limit > 100) model_limit = 100;

    auto end_tp = std::chrono::system_clock::now();
    auto start_tp = end_tp - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
    std::string end = util::time_format::rfc3339_utc(end_tp);
    std::string start = util::time_format::rfc3339_utc(start_tp);
    const std::string start_day = start.substr(0, 10), end_day = end.substr(0, 10);

    return with_conn([&](Connection& conn) -> util::Result<UsageSummary> {
        UsageSummary out;
        out.generated_at = end;
        out.end_at = end;
        out.start_at = start;
        out.days = days;

        std::vector<Group> groups;
        {
            const std::string e = "查询 token 汇总失败: ";
            auto s = VX_TRY_PREFIXED(e, conn.prepare_cached(kGroupsSql));
            Statement& q = *s;
            util::Status b = q.bind_text(1, start);
            if (b) b = q.bind_text(2, end);
            if (b) b = q.bind_text(3, after_prefix(start_day));
            if (b) b = q.bind_text(4, end_day);
            if (b) b = q.bind_text(5, start_day);
            VX_TRY_PREFIXED(e, std::move(b));
            for (;;) {
                auto row = VX_TRY_PREFIXED(e, q.step());
                if (!row) break;
                Group g;
                g.provider_name = from_key(q.column_text(0));
                g.protocol = from_key(q.column_text(1));
                g.model_id = from_key(q.column_text(2));
                g.currency = from_key(q.column_text(3));
                g.events = q.column_opt_int64(4).value_or(0);
                g.prompt_tokens = q.column_opt_int64(5).value_or(0);
                g.completion_tokens = q.column_opt_int64(6).value_or(0);
                g.total_tokens = q.column_opt_int64(7).value_or(0);
                g.total_tokens_count = q.column_opt_int64(8).value_or(0);
                g.cost_nanos = q.column_opt_int64(9).value_or(0);
                g.cost_count = q.column_opt_int64(10).value_or(0);
                groups.push_back(std::move(g));
            }
        }

        std::int64_t events = 0, prompt = 0, completion = 0, total = 0, nanos = 0;
        for (const Group& g : groups) {
            events += g.events;
            prompt += g.prompt_tokens;
            completion += g.completion_tokens;
            total += g.total_tokens;
            nanos += g.cost_nanos;
        }
        out.total_events = non_negative(events);
        out.total_prompt_tokens = non_negative(prompt);
        out.total_completion_tokens = non_negative(completion);
        out.total_tokens = non_negative(total);
        out.total_cost = cost_of(nanos);

        // Costs per currency: absent and empty currencies are one group; groups without any cost
        // are left out; the largest sum first.
        {
            std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_currency;  // nanos, costs
            for (const Group& g : groups) {
                if (g.cost_count == 0) continue;
                auto& [sum, count] = by_currency[g.currency.value_or("")];
                sum += g.cost_nanos;
                count += g.cost_count;
            }
            std::vector<std::pair<std::string, std::int64_t>> ranked;
            for (const auto& [currency, sums] : by_currency) ranked.emplace_back(currency, sums.first);
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            for (const auto& [currency, sum] : ranked) {
                UsageSummaryCurrencyItem item;
                item.currency = util::is_blank(currency) ? std::string("USD") : currency;
                item.total_cost = cost_of(sum);
                out.currency_costs.push_back(std::move(item));
            }
        }

        // The busiest groups: most tokens first (a group without any token count below one with 0),
        // then most events, then key order.
        std::vector<const Group*> ranked;
        ranked.reserve(groups.size());
        for (const Group& g : groups) ranked.push_back(&g);
        auto tokens_rank = [](const Group* g) { return g->total_tokens_count > 0 ? g->total_tokens : -1; };
        std::stable_sort(ranked.begin(), ranked.end(), [&](const Group* a, const Group* b) {
            if (tokens_rank(a) != tokens_rank(b)) return tokens_rank(a) > tokens_rank(b);
            return a->events > b->events;
        });
        if (ranked.size() > model_limit) ranked.resize(model_limit);
        for (const Group* g : ranked) {
            UsageSummaryModelItem item;
            item.provider_name = shown(g->provider_name);
            item.protocol = shown(g->protocol);
            item.model_id = shown(g->model_id);
            item.currency = shown(g->currency);
            item.events = non_negative(g->events);
            item.prompt_tokens = non_negative(g->prompt_tokens);
            item.completion_tokens = non_negative(g->completion_tokens);
            item.total_tokens = non_negative(g->total_tokens);
            item.total_cost = cost_of(g->cost_nanos);
            out.models.push_back(std::move(item));
        }
        return out;
    });
}

}  // namespace stats
