// Usage events with their cost estimates, and the pricing rules they are priced by.
#include <charconv>
#include "util/time_format.hpp"
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "logging/logging.hpp"
#include "stats/internal.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

using util::sqlite::Connection;
using util::sqlite::Statement;

namespace stats {

namespace {

// Prices usage events and stores them, and keeps the pricing rules used for that.
// record_usage_event validates its input, asks resolve_event_price for a price and writes one row
// holding tokens, prices and costs, so a later rule change leaves stored rows as they were. The
// price comes from the best matching rule, or else, for OpenRouter requests, from a cached price
// up to a day old, or else from a fresh fetch. Rule writes, rule lookups and event rows share
// normalize_key with the same length limits; if these drift apart, rules stop matching their
// events. Failures travel back as util::Result or util::Status, and database work runs in lambdas
// handed to with_conn or with_durable_conn.
constexpr std::string_view kLogTarget = "vexalo_work_lib::stat";
constexpr std::string_view kOpenRouterDomain = "openrouter.ai";
constexpr std::int64_t kMaxStoredTokens = std::numeric_limits<std::int64_t>::max();
// CNY per USD when the environment gives no usable rate: a price of 2 USD per million tokens
// becomes 14.4 CNY.
constexpr double kDefaultUsdToCnyRate = 7.2;
// 24 hours in seconds. The age test uses <=, so a price exactly this old still counts as fresh.
constexpr std::chrono::seconds kOpenRouterCacheTtl{86400};

// Blank and absent values become NULL in the event row. The rules table differs: there an empty
// text stands for "any".
std::optional<std::string> key_or_null(const std::optional<std::string>& value, std::size_t limit) {
    std::string k = normalize_key(value, limit);
    if (k.empty()) return std::nullopt;
    return k;
}

// Counts arrive unsigned but are bound as signed 64-bit integers. Without the cap, 2^63 would turn
// negative in the cast; here it is stored as 9223372036854775807.
std::int64_t cap_tokens(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kMaxStoredTokens) ? kMaxStoredTokens : static_cast<std::int64_t>(v);
}

// Either argument is enough: a provider called "My OpenRouter" matches with no base URL at all.
// Absent values are searched as empty text and so do not match.
bool is_openrouter_endpoint(const std::optional<std::string>& provider,
                            const std::optional<std::string>& base_url) {
    std::string p = util::ascii_lower(util::trim(provider.value_or("")));
    if (p.find("openrouter") != std::string::npos) return true;
    std::string u = util::ascii_lower(util::trim(base_url.value_or("")));
    return u.find(kOpenRouterDomain) != std::string::npos;
}

// The rule with the best score for this model: provider match 2, protocol match 1, newest first.
util::Result<std::optional<Price>> lookup_rule(const std::string& provider, const std::string& protocol,
                                               const std::string& model) {
    // The model must match exactly; provider and protocol may each match or be empty in the rule.
    // Full match scores 3, provider with empty protocol 2, protocol with empty provider 1, both
    // empty 0, so a provider rule beats a protocol rule. An event without a provider binds '' and
    // can match just the rules with an empty provider; these all gain the same 2, which leaves
    // their order to the protocol.
    return with_conn([&](Connection& conn) -> util::Result<std::optional<Price>> {
        auto cached = VX_TRY_PREFIXED(
            "查询价格规则失败: ",
            conn.prepare_cached(
                "SELECT prompt_price_per_million, completion_price_per_million, currency, "
                "(CASE WHEN provider_name = ?2 THEN 2 ELSE 0 END) + (CASE WHEN protocol = ?3 THEN 1 ELSE 0 "
                "END) "
                "AS score "
                "FROM pricing_rules WHERE model_id = ?1 AND (provider_name = ?2 OR provider_name = '') "
                "AND (protocol = ?3 OR protocol = '') ORDER BY score DESC, updated_at DESC LIMIT 1"));
        Statement* stmt = &*cached;
        VX_TRY_PREFIXED("查询价格规则失败: ", stmt->bind_text(1, model));
        VX_TRY_PREFIXED("查询价格规则失败: ", stmt->bind_text(2, provider));
        VX_TRY_PREFIXED("查询价格规则失败: ", stmt->bind_text(3, protocol));
        auto row = VX_TRY_PREFIXED("查询价格规则失败: ", stmt->step());
        // No matching rule is a success with an empty optional, so the caller can go on to
        // OpenRouter instead of reporting an error.
        if (!row) return std::optional<Price>();
        return std::optional<Price>(
            Price{stmt->column_double(0), stmt->column_double(1), stmt->column_text(2).value_or("")});
    });
}

// A price as stored, in USD per token, with its age already judged at the moment of reading.
struct CachedPrice {
    OpenRouterPrice price;
    bool fresh = false;
};

// An empty optional means the model has no cached row; an error means the database failed. Errors
// carry no prefix here because resolve_event_price adds its own.
util::Result<std::optional<CachedPrice>> read_cached_price(const std::string& model) {
    return with_conn([&](Connection& conn) -> util::Result<std::optional<CachedPrice>> {
        auto cached = VX_TRY(conn.prepare_cached(
            "SELECT prompt_per_token_usd, completion_per_token_usd, fetched_at FROM openrouter_model_prices "
            "WHERE model_id = ?1"));
        Statement* stmt = &*cached;
        VX_TRY(stmt->bind_text(1, model));
        auto row = VX_TRY(stmt->step());
        if (!row) return std::optional<CachedPrice>();
        CachedPrice c{{stmt->column_double(0), stmt->column_double(1)}, false};
        // A missing or unreadable time leaves fresh false, so such a row leads to a new fetch and
        // not to an error.
        if (auto fetched = util::time_format::parse_rfc3339(stmt->column_text(2).value_or(""))) {
            // A time in the future (clock set back) also counts as fresh.
            c.fresh = std::chrono::system_clock::now() - *fetched <= kOpenRouterCacheTtl;
        }
        return std::optional<CachedPrice>(c);
    });
}

// Keeps one row per model: a second write replaces both prices and the fetch time, which starts
// the 24 hours again.
void write_cached_price(const std::string& model, const OpenRouterPrice& price) {
    auto s = with_conn([&](Connection& conn) -> util::Status {
        auto stmt =
            VX_TRY_PREFIXED("更新 OpenRouter 缓存价格失败: ",
                            conn.prepare("INSERT INTO openrouter_model_prices (model_id, "
                                         "prompt_per_token_usd, completion_per_token_usd, "
                                         "fetched_at) "
                                         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(model_id) DO UPDATE SET "
                                         "prompt_per_token_usd = excluded.prompt_per_token_usd, "
                                         "completion_per_token_usd = excluded.completion_per_token_usd, "
                                         "fetched_at = excluded.fetched_at"));
        // After the first failed bind the rest are skipped, so b still holds that first error when
        // it is checked below.
        util::Status b = stmt.bind_text(1, model);
        if (b) b = stmt.bind_double(2, price.prompt_per_token_usd);
        if (b) b = stmt.bind_double(3, price.completion_per_token_usd);
        if (b) b = stmt.bind_text(4, util::time_format::rfc3339_utc_now());
        VX_TRY_PREFIXED("更新 OpenRouter 缓存价格失败: ", std::move(b));
        VX_TRY_PREFIXED("更新 OpenRouter 缓存价格失败: ", stmt.run());
        return {};
    });
    // The fetched price is used either way; a cache that cannot be written only costs a request.
    (void)s;
}

// The variable is read again on each call, and cached prices are held in USD, so a new rate
// applies without a new fetch. " +7.1 " gives 7.1, while "7.1x", "0", "-7" and "inf" fall back to
// 7.2.
double usd_to_cny_rate() {
    const char* raw = std::getenv("VEXALO_OPENROUTER_USD_TO_CNY_RATE");
    if (raw == nullptr) return kDefaultUsdToCnyRate;
    std::string_view text = util::trim(raw);
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be compared to refuse "7.1x".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return kDefaultUsdToCnyRate;
    // from_chars also parses "inf" and "nan"; either one, or a rate of zero or less, would spoil
    // the prices computed from it.
    if (!std::isfinite(v) || v <= 0) return kDefaultUsdToCnyRate;
    return v;
}

std::string upsert_error(const std::string& what, const std::string& cause) {
    return what + cause;
}

// Returns the first column with exactly this name, or -1, which callers must check before using it
// as an index.
int column_index(const Statement& row, std::string_view name) {
    for (int i = 0; i < row.column_count(); ++i)
        if (row.column_name(i) == name) return i;
    return -1;
}

}  // namespace

// Trimming comes before the cut, so outer spaces do not use up the limit, and the limit counts
// code points, so a multi-byte character is not split. " GPT-X " becomes "gpt-x". Absent and blank
// input both give an empty text, which callers treat as "no key".
std::string normalize_key(const std::optional<std::string>& value, std::size_t limit) {
    if (!value) return {};
    return util::ascii_lower(util::first_code_points(util::trim(*value), limit));
}

// Turns USD per token into CNY per million tokens. With a rate of 7.2, 0.000002 USD per token is 2
// USD per million and so 14.4 CNY.
Price resolve_openrouter_pricing_values(double prompt_per_token_usd, double completion_per_token_usd) {
    double rate = usd_to_cny_rate();
    auto per_million = [rate](double per_token) {
        // Scaling by 1e9, rounding and scaling back keeps nine decimals, which drops the small
        // noise left by the multiplications.
        return std::round(per_token * 1000000.0 * rate * 1000000000.0) / 1000000000.0;
    };
    return Price{per_million(prompt_per_token_usd), per_million(completion_per_token_usd), "CNY"};
}

// There are four outcomes: a price; neither price nor warning, when no source knows one; a warning
// without a price, when the cache read or the fetch failed; and an error, when the rule lookup
// itself failed.
util::Result<PriceResolution> resolve_event_price(const std::optional<std::string>& provider_name,
                                                  const std::optional<std::string>& protocol,
                                                  const std::optional<std::string>& model_id,
                                                  const std::optional<std::string>& base_url) {
    PriceResolution out;
    std::string model = normalize_key(model_id, 256);
    // Rules and cached prices are both keyed by model, so without one there is nothing to look up.
    if (model.empty()) return out;

    // A database error here returns at once, and record_usage_event then stores no event. Trouble
    // with the cache or the fetch further down is milder: it becomes a warning and the event is
    // still written.
    auto rule = VX_TRY(lookup_rule(normalize_key(provider_name, 128), normalize_key(protocol, 64), model));
    // A rule wins over OpenRouter even when its prices are 0, since the test is whether a rule
    // exists, not what it costs.
    if (rule) {
        out.price = std::move(*rule);
        return out;
    }
    if (!is_openrouter_endpoint(provider_name, base_url)) return out;

    auto cached = read_cached_price(model);
    // A failed cache read ends the search here; no fetch is tried after it.
    if (!cached) {
        out.warning = "读取 OpenRouter 缓存价格失败: " + cached.error();
        return out;
    }
    if (*cached && (*cached)->fresh) {
        const OpenRouterPrice& p = (*cached)->price;
        out.price = resolve_openrouter_pricing_values(p.prompt_per_token_usd, p.completion_per_token_usd);
        return out;
    }
    // A stale row is never a fallback: a failed refresh leaves the event unpriced.
    auto fetched = fetch_openrouter_pricing_from_api(model);
    if (!fetched) {
        out.warning = "读取 OpenRouter 默认价格失败: " + fetched.error();
        return out;
    }
    // The fetch worked but returned no price for this model. Nothing is cached for that, so the
    // next event with this model asks again.
    if (!*fetched) return out;
    // The USD values are stored as fetched, before the conversion below. Storing converted ones
    // would apply the rate twice on the next read.
    write_cached_price(model, **fetched);
    out.price = resolve_openrouter_pricing_values((*fetched)->prompt_per_token_usd,
                                                  (*fetched)->completion_per_token_usd);
    return out;
}

// Checks and pricing come before the insert, and pricing may make a network request, so that
// request runs outside the with_conn call that writes the row.
util::Status record_usage_event(UsageEventInput e) {
    std::string source = util::first_code_points(util::trim(e.source), 64);
    if (source.empty()) return util::err("source 不能为空");
    std::string status = util::first_code_points(util::trim(e.status), 64);
    if (status.empty()) return util::err("status 不能为空");

    // A time given by the caller is stored unchanged. get_usage_summary compares created_at as
    // text with UTC RFC 3339 stamps, so it must have that same form to land in the right period.
    std::string created_at = e.created_at ? *e.created_at : util::time_format::rfc3339_utc_now();
    std::string event_id = util::uuid_v4();

    std::optional<std::int64_t> prompt_tokens, completion_tokens, total_tokens;
    if (e.prompt_tokens) prompt_tokens = cap_tokens(*e.prompt_tokens);
    if (e.completion_tokens) completion_tokens = cap_tokens(*e.completion_tokens);
    // With one count present the other adds 0; with neither, the total stays NULL. The summary
    // relies on this difference to rank groups without token counts below groups with a total of
    // 0.
    if (e.prompt_tokens || e.completion_tokens) {
        std::uint64_t a = e.prompt_tokens.value_or(0), b = e.completion_tokens.value_or(0);
        // The comparison is arranged so that it cannot overflow itself. For a = UINT64_MAX and b =
        // 1, a is greater than UINT64_MAX - 1, so the sum stays at UINT64_MAX and is then capped
        // for storage.
        std::uint64_t sum = a > UINT64_MAX - b ? UINT64_MAX : a + b;
        total_tokens = cap_tokens(sum);
    }

    auto priced = VX_TRY(resolve_event_price(e.provider_name, e.protocol, e.model_id, e.base_url));
    // The warning is just logged; the event is stored with its price and cost columns NULL.
    if (priced.warning) logging::warn(kLogTarget, *priced.warning);

    std::optional<double> prompt_price, completion_price, prompt_cost, completion_cost, total_cost;
    std::optional<std::string> currency;
    if (priced.price) {
        const Price& p = *priced.price;
        prompt_price = p.prompt_per_million;
        completion_price = p.completion_per_million;
        currency = p.currency;
        // 1500 prompt tokens at 14.4 per million cost 14.4 * 0.0015 = 0.0216. The uncapped input
        // count is used here, not the stored one.
        if (e.prompt_tokens)
            prompt_cost =
                internal::round9(p.prompt_per_million * (static_cast<double>(*e.prompt_tokens) / 1000000.0));
        if (e.completion_tokens)
            completion_cost = internal::round9(p.completion_per_million *
                                               (static_cast<double>(*e.completion_tokens) / 1000000.0));
        // Adds the parts after they were rounded, so the stored total agrees with the two stored
        // costs: 0.0216 and 0.0144 give 0.036. With a price but no token counts, the total stays
        // NULL.
        if (e.prompt_tokens || e.completion_tokens)
            total_cost = internal::round9(prompt_cost.value_or(0) + completion_cost.value_or(0));
    }

    // Widens to the integer type that is bound below; a 32-bit value fits without loss, and absent
    // stays absent.
    auto opt_u32 = [](std::optional<std::uint32_t> v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    };
    using internal::clean_opt;
    const UsageSourceMeta& m = e.source_meta;

    return with_conn([&](Connection& conn) -> util::Status {
        auto cached = VX_TRY_PREFIXED(
            "写入 token 统计失败: ",
            conn.prepare_cached(
                "INSERT INTO usage_events (event_id, created_at, source, status, session_id, request_id, "
                "mode, "
                "requested_role, effective_role, provider_name, protocol, model_id, base_url, prompt_tokens, "
                "completion_tokens, total_tokens, prompt_price_per_million, completion_price_per_million, "
                "currency, "
                "prompt_cost, completion_cost, total_cost, source_name, source_label, source_platform, "
                "source_chat_id, "
                "source_message_id, source_event_id, user_chars, assistant_chars, attachments_count, "
                "error_message, "
                "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                "?16, "
                "?17, "
                "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33)"));
        Statement& s = *cached;
        // The helpers below number the parameters by counting up, so their 33 calls must follow
        // the column list of the INSERT exactly. A new column needs its call at the same position,
        // or later values shift into the wrong columns.
        int i = 1;
        util::Status bound;
        // The position moves on even after a failed bind, while the first error is kept in bound
        // and checked once after the last call.
        auto text = [&](const std::optional<std::string>& v) {
            if (bound) bound = s.bind_opt_text(i, v);
            ++i;
        };
        auto integer = [&](std::optional<std::int64_t> v) {
            if (bound) bound = s.bind_opt_int64(i, v);
            ++i;
        };
        auto real = [&](std::optional<double> v) {
            if (bound) bound = s.bind_opt_double(i, v);
            ++i;
        };
        text(event_id);
        text(created_at);
        text(source);
        text(status);
        text(clean_opt(e.session_id, 128));
        text(clean_opt(e.request_id, 128));
        text(clean_opt(e.mode, 32));
        text(clean_opt(e.requested_role, 32));
        text(clean_opt(e.effective_role, 32));
        // These three use the same limits as the rule lookup, so the row shows the keys the event
        // was priced under.
        text(key_or_null(e.provider_name, 128));
        text(key_or_null(e.protocol, 64));
        text(key_or_null(e.model_id, 256));
        text(clean_opt(e.base_url, 1024));
        integer(prompt_tokens);
        integer(completion_tokens);
        integer(total_tokens);
        real(prompt_price);
        real(completion_price);
        text(currency);
        real(prompt_cost);
        real(completion_cost);
        real(total_cost);
        text(clean_opt(m.source_name, 64));
        text(clean_opt(m.source_label, 64));
        text(clean_opt(m.source_platform, 64));
        text(clean_opt(m.source_chat_id, 128));
        text(clean_opt(m.source_message_id, 128));
        text(clean_opt(m.source_event_id, 128));
        integer(opt_u32(e.user_chars));
        integer(opt_u32(e.assistant_chars));
        integer(opt_u32(e.attachments_count));
        text(clean_opt(e.error_message, 2000));
        text(clean_opt(e.metadata_json, 20000));
        VX_TRY_PREFIXED("写入 token 统计失败: ", std::move(bound));
        VX_TRY_PREFIXED("写入 token 统计失败: ", s.run());
        return {};
    });
}

// Finds columns by name, so the order in the SELECT is free, but its nine names must all be there.
// Types are checked first, and a wrong one gives an error naming the column instead of a silently
// converted value.
util::Result<PricingRuleItem> pricing_rule_from_row(const Statement& row) {
    PricingRuleItem item;
    auto text_col = [&](std::string_view name, bool nullable) -> util::Result<std::optional<std::string>> {
        int i = column_index(row, name);
        if (i < 0) return util::err("缺少列 " + std::string(name));
        if (row.column_type(i) == util::sqlite::ColumnType::Null) {
            // An absent value leaves this helper just for nullable columns. The plain dereferences
            // further down depend on that; note, the one nullable column, is passed on as an
            // optional.
            if (nullable) return std::optional<std::string>();
            return util::err("列 " + std::string(name) + " 为 NULL");
        }
        if (row.column_type(i) != util::sqlite::ColumnType::Text)
            return util::err("列 " + std::string(name) + " 不是文本");
        return row.column_text(i);
    };
    auto real_col = [&](std::string_view name) -> util::Result<double> {
        int i = column_index(row, name);
        if (i < 0) return util::err("缺少列 " + std::string(name));
        auto t = row.column_type(i);
        // SQLite may hand back a whole price such as 3 as an integer, depending on how the column
        // is declared, so both number types are accepted.
        if (t != util::sqlite::ColumnType::Float && t != util::sqlite::ColumnType::Integer)
            return util::err("列 " + std::string(name) + " 不是数字");
        return row.column_double(i);
    };
    auto provider = VX_TRY(text_col("provider_name", false));
    auto protocol = VX_TRY(text_col("protocol", false));
    auto model = VX_TRY(text_col("model_id", false));
    auto prompt = VX_TRY(real_col("prompt_price_per_million"));
    auto completion = VX_TRY(real_col("completion_price_per_million"));
    auto currency = VX_TRY(text_col("currency", false));
    auto note = VX_TRY(text_col("note", true));
    auto created = VX_TRY(text_col("created_at", false));
    auto updated = VX_TRY(text_col("updated_at", false));

    // Empty provider or protocol means "any" and reaches the page as null.
    if (!provider->empty()) item.provider_name = *provider;
    if (!protocol->empty()) item.protocol = *protocol;
    item.model_id = *model;
    item.prompt_price_per_million = prompt;
    item.completion_price_per_million = completion;
    item.currency = *currency;
    item.note = note;
    item.created_at = *created;
    item.updated_at = *updated;
    return item;
}

// Creates or replaces the rule for one provider, protocol and model, then returns it as read back
// from the table. Empty provider and protocol are stored as '' and not NULL: SQLite treats NULLs
// as distinct in a unique key, so the conflict clause would miss an existing rule and add a second
// one.
util::Result<PricingRuleItem> upsert_pricing_rule(const UpsertPricingRuleInput& input) {
    std::string provider = normalize_key(input.provider_name, 128);
    std::string protocol = normalize_key(input.protocol, 64);
    std::string model = normalize_key(input.model_id, 256);
    if (model.empty()) return util::err("model_id 不能为空");
    // The sign test alone would let NaN through, because NaN < 0 is false. Zero is a valid price.
    if (!std::isfinite(input.prompt_price_per_million) || input.prompt_price_per_million < 0)
        return util::err("prompt_price_per_million 必须是大于等于 0 的数字");
    if (!std::isfinite(input.completion_price_per_million) || input.completion_price_per_million < 0)
        return util::err("completion_price_per_million 必须是大于等于 0 的数字");
    // " cny " becomes "CNY"; absent or blank becomes "USD". Without a common case, the summary
    // would add up "cny" and "CNY" as separate currencies.
    std::string currency = input.currency ? util::first_code_points(util::trim(*input.currency), 16) : "";
    for (char& c : currency)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (currency.empty()) currency = "USD";
    std::optional<std::string> note = internal::clean_opt(input.note, 512);
    std::string now = util::time_format::rfc3339_utc_now();

    return with_durable_conn([&](Connection& conn) -> util::Result<PricingRuleItem> {
        {
            // Parameter 8 fills both times of a new rule. On a conflict created_at is not in the
            // update list, so an existing rule keeps its first creation time and just updated_at
            // moves. The surrounding block ends this statement before the rule is read back.
            auto stmt = conn.prepare(
                "INSERT INTO pricing_rules (provider_name, protocol, model_id, prompt_price_per_million, "
                "completion_price_per_million, currency, note, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
                "ON CONFLICT(provider_name, protocol, model_id) DO UPDATE SET "
                "prompt_price_per_million = excluded.prompt_price_per_million, "
                "completion_price_per_million = excluded.completion_price_per_million, "
                "currency = excluded.currency, note = excluded.note, updated_at = excluded.updated_at");
            if (!stmt) return util::err(upsert_error("写入价格规则失败: ", stmt.error()));
            util::Status b;
            if (b) b = stmt->bind_text(1, provider);
            if (b) b = stmt->bind_text(2, protocol);
            if (b) b = stmt->bind_text(3, model);
            if (b) b = stmt->bind_double(4, input.prompt_price_per_million);
            if (b) b = stmt->bind_double(5, input.completion_price_per_million);
            if (b) b = stmt->bind_text(6, currency);
            if (b) b = stmt->bind_opt_text(7, note);
            if (b) b = stmt->bind_text(8, now);
            if (!b) return util::err(upsert_error("写入价格规则失败: ", b.error()));
            if (auto r = stmt->run(); !r) return util::err(upsert_error("写入价格规则失败: ", r.error()));
        }
        // Reading the row back is what gives the true created_at: for an existing rule it is older
        // than now.
        auto stmt = VX_TRY_PREFIXED(
            "读取价格规则失败: ",
            conn.prepare("SELECT provider_name, protocol, model_id, prompt_price_per_million, "
                         "completion_price_per_million, "
                         "currency, note, created_at, updated_at FROM pricing_rules "
                         "WHERE provider_name = ?1 AND protocol = ?2 AND model_id = ?3"));
        util::Status b = stmt.bind_text(1, provider);
        if (b) b = stmt.bind_text(2, protocol);
        if (b) b = stmt.bind_text(3, model);
        VX_TRY_PREFIXED("读取价格规则失败: ", std::move(b));
        auto row = VX_TRY_PREFIXED("读取价格规则失败: ", stmt.step());
        if (!row) return util::err("读取价格规则失败: 未找到刚写入的规则");
        auto item = VX_TRY_PREFIXED("读取价格规则失败: ", pricing_rule_from_row(stmt));
        return item;
    });
}

// Sorted by model first. Empty text sorts before other text, so within a model the rules for any
// provider come ahead of those for a named one.
util::Result<std::vector<PricingRuleItem>> list_pricing_rules() {
    return with_conn([](Connection& conn) -> util::Result<std::vector<PricingRuleItem>> {
        auto stmt = VX_TRY_PREFIXED(
            "查询价格规则失败: ",
            conn.prepare("SELECT provider_name, protocol, model_id, prompt_price_per_million, "
                         "completion_price_per_million, "
                         "currency, note, created_at, updated_at FROM pricing_rules "
                         "ORDER BY model_id ASC, provider_name ASC, protocol ASC, updated_at DESC"));
        std::vector<PricingRuleItem> out;
        for (;;) {
            auto row = VX_TRY_PREFIXED("读取价格规则失败: ", stmt.step());
            if (!row) break;
            // One row that cannot be read fails the whole list; no partial list is returned.
            auto item = VX_TRY_PREFIXED("解析价格规则失败: ", pricing_rule_from_row(stmt));
            out.push_back(std::move(item));
        }
        return out;
    });
}

}  // namespace stats
