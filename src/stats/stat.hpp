#pragma once
// The statistics database `usage.sqlite3` (work/stat) and everything stored in it: usage events
// with their cost estimates, pricing rules and the cached OpenRouter prices, the usage summary,
// favorites, application events and the remote-chat log mirror.
//
// There is exactly one connection per process, behind one lock. Every reader and writer reaches it
// through `with_conn`, which (re)opens and migrates the file on demand; a unit of work runs with
// the lock held and must not call back into this module.
//
// The folder and its namespace are `stats`, not `stat`: a namespace named `stat` cannot live beside
// the POSIX function `stat()` from <sys/stat.h>, which Asio and other headers pull into most files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/sqlite.hpp"

namespace stats {

// ---- database ----

inline constexpr std::uint32_t kSchemaVersion = 6;

// work/stat/usage.sqlite3, computed afresh on every call.
std::filesystem::path stat_db_path();

// Opens the file (creating work/stat when missing), configures the connection and migrates the
// schema up to version 5.
util::Result<util::sqlite::Connection> init_connection();

// Whether the connection's main database file is `path`. Both sides are resolved through symbolic
// links first, so a home folder reached through a link still matches.
util::Result<bool> connection_matches_path(util::sqlite::Connection& conn, const std::filesystem::path& path);

// Adds a column to `memory_entries` unless one of that name (ASCII case-insensitive) exists.
util::Status add_column_if_missing(util::sqlite::Connection& conn, const std::string& column,
                                   const std::string& declaration);

namespace detail {
util::Status with_conn_impl(const std::function<void(util::sqlite::Connection&)>& work);
}

// Runs one unit of work on the held connection, opening or reopening it first when needed. A
// failure to obtain the connection is returned unchanged and the work does not run.
template <class F>
auto with_conn(F&& work) -> std::invoke_result_t<F&, util::sqlite::Connection&> {
    using R = std::invoke_result_t<F&, util::sqlite::Connection&>;
    std::optional<R> out;
    VX_TRY(detail::with_conn_impl([&](util::sqlite::Connection& c) { out.emplace(work(c)); }));
    return std::move(*out);
}

// The connection commits with synchronous=NORMAL: a power cut may take back the last usage rows,
// never damage the file. The rows the user made (memory entries, pricing rules, favourites) are
// committed with synchronous=FULL instead, through this: the commit is on the disk when it returns.
class DurableCommits {
  public:
    explicit DurableCommits(util::sqlite::Connection& conn) : conn_(conn) {
        (void)conn_.exec("PRAGMA synchronous = FULL;");
    }
    ~DurableCommits() { (void)conn_.exec("PRAGMA synchronous = NORMAL;"); }
    DurableCommits(const DurableCommits&) = delete;
    DurableCommits& operator=(const DurableCommits&) = delete;

  private:
    util::sqlite::Connection& conn_;
};

// `with_conn` for a change the user made: its commits wait for the disk (see `DurableCommits`).
template <class F>
auto with_durable_conn(F&& work) -> std::invoke_result_t<F&, util::sqlite::Connection&> {
    return with_conn([&](util::sqlite::Connection& c) {
        DurableCommits durable(c);
        return work(c);
    });
}

// Opens (or reopens) the connection now; the start-up step.
util::Status ensure_stat_store();
// Closes and forgets the held connection; the next use opens the file again.
void release_runtime_connection();
// Closes the held connection for good, for the end of the process: later uses fail and open
// nothing. A process that ends without this (or without running its static destructors) counts
// as having ended with the file open, and the next opening checks the whole file.
void close_stat_store_at_exit();
// Checkpoints the write-ahead log into the database and truncates the log.
util::Status vacuum_database();

// ---- usage events and pricing ----

struct UsageSourceMeta {
    std::optional<std::string> source_name, source_label, source_platform, source_chat_id, source_message_id,
        source_event_id;
};

struct UsageEventInput {
    std::optional<std::string> created_at;
    std::string source;
    std::string status;
    std::optional<std::string> session_id, request_id, mode, requested_role, effective_role;
    std::optional<std::string> provider_name, protocol, model_id, base_url;
    std::optional<std::uint64_t> prompt_tokens, completion_tokens;
    std::optional<std::uint32_t> user_chars, assistant_chars, attachments_count;
    UsageSourceMeta source_meta;
    std::optional<std::string> error_message, metadata_json;
};

// Prices per million tokens and their currency.
struct Price {
    double prompt_per_million = 0;
    double completion_per_million = 0;
    std::string currency;
};

struct PricingRuleItem {
    std::optional<std::string> provider_name;  // null: any provider
    std::optional<std::string> protocol;       // null: any protocol
    std::string model_id;
    double prompt_price_per_million = 0;
    double completion_price_per_million = 0;
    std::string currency;
    std::optional<std::string> note;
    std::string created_at;
    std::string updated_at;
};

struct UpsertPricingRuleInput {
    std::optional<std::string> provider_name;
    std::optional<std::string> protocol;
    std::string model_id;
    double prompt_price_per_million = 0;
    double completion_price_per_million = 0;
    std::optional<std::string> currency;
    std::optional<std::string> note;
};

// One model's list price in US dollars per token.
struct OpenRouterPrice {
    double prompt_per_token_usd = 0;
    double completion_per_token_usd = 0;
};

// The price an event gets, and the warning (if any) that pricing logged on the way.
struct PriceResolution {
    std::optional<Price> price;
    std::optional<std::string> warning;
};

// Validates, prices and stores one event. Blocks for at most one price-list request (8 s).
util::Status record_usage_event(UsageEventInput event);

// Trimmed, cut to `limit` characters, ASCII lower-cased; absent becomes empty.
std::string normalize_key(const std::optional<std::string>& value, std::size_t limit);

// The pricing of an event with these endpoint values: a matching rule, else (on an OpenRouter
// endpoint) the cached or freshly fetched list price. Fails only when the rule lookup fails.
util::Result<PriceResolution> resolve_event_price(const std::optional<std::string>& provider_name,
                                                  const std::optional<std::string>& protocol,
                                                  const std::optional<std::string>& model_id,
                                                  const std::optional<std::string>& base_url);

util::Result<PricingRuleItem> upsert_pricing_rule(const UpsertPricingRuleInput& input);
util::Result<std::vector<PricingRuleItem>> list_pricing_rules();
// Reads a row of `pricing_rules` by column name.
util::Result<PricingRuleItem> pricing_rule_from_row(const util::sqlite::Statement& row);

// The model's prices from the public model list; absent when the model is not listed. The list's
// base address is https://openrouter.ai unless VEXALO_OPENROUTER_BASE_URL names another.
util::Result<std::optional<OpenRouterPrice>> fetch_openrouter_pricing_from_api(const std::string& model_id);
// Dollars per token to yuan per million tokens at VEXALO_OPENROUTER_USD_TO_CNY_RATE (default 7.2).
Price resolve_openrouter_pricing_values(double prompt_per_token_usd, double completion_per_token_usd);

// ---- usage summary ----

struct UsageSummaryCurrencyItem {
    std::string currency;
    double total_cost = 0;
};

struct UsageSummaryModelItem {
    std::optional<std::string> provider_name, protocol, model_id, currency;
    std::uint64_t events = 0, prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
    double total_cost = 0;
};

struct UsageSummary {
    std::string generated_at, start_at, end_at;
    std::uint32_t days = 0;
    std::uint64_t total_events = 0, total_prompt_tokens = 0, total_completion_tokens = 0, total_tokens = 0;
    double total_cost = 0;
    std::vector<UsageSummaryCurrencyItem> currency_costs;
    std::vector<UsageSummaryModelItem> models;
};

// Totals, costs per currency and the busiest model groups of the last `days` days (1..3650),
// at most `model_limit` groups (1..100).
util::Result<UsageSummary> get_usage_summary(std::uint32_t days, std::uint32_t model_limit);

// ---- favorites, application events, remote-chat log ----

struct AddFavoriteRequest {
    std::string session_id, character_id, message_role, message_content, message_timestamp;
    std::optional<std::string> note;
};

struct FavoriteItem {
    std::string id, session_id, character_id, message_role, message_content, message_timestamp, note,
        created_at;
};

struct AppEvent {
    std::int64_t id = 0;
    std::string created_at, level, category, source, message;
    std::optional<std::string> detail, session_id;
};

struct RemoteChatLogItem {
    std::int64_t id = 0;
    std::string created_at, platform, direction;
    std::optional<std::string> chat_id, message_id, event_id, user_name, content_preview;
    std::string status;
    std::optional<std::string> error_message, session_id;
};

struct RemoteChatLogPage {
    std::vector<RemoteChatLogItem> items;
    std::uint64_t total = 0;
};

struct DatabaseStats {
    std::int64_t usage_events = 0, pricing_rules = 0, memory_entries = 0, app_events = 0,
                 remote_chat_logs = 0;
    std::int64_t db_size_bytes = 0;
    std::uint32_t schema_version = kSchemaVersion;
};

struct StatStorageInfo {
    std::string stat_dir;
    std::string db_path;
};

util::Result<FavoriteItem> add_favorite(const AddFavoriteRequest& request);
util::Result<std::vector<FavoriteItem>> list_favorites(const std::optional<std::string>& character_id,
                                                       std::int64_t limit, std::int64_t offset);
util::Status remove_favorite(const std::string& favorite_id);

util::Result<std::vector<AppEvent>> list_app_events(const std::optional<std::string>& level,
                                                    const std::optional<std::string>& category,
                                                    std::uint32_t limit);
util::Result<std::uint64_t> cleanup_old_app_events(std::uint32_t days);

util::Status record_remote_chat_log(
    const std::string& platform, const std::string& direction, const std::optional<std::string>& chat_id,
    const std::optional<std::string>& message_id, const std::optional<std::string>& event_id,
    const std::optional<std::string>& user_name, const std::optional<std::string>& content_preview,
    const std::string& status, const std::optional<std::string>& error_message,
    const std::optional<std::string>& session_id, const std::optional<std::string>& metadata_json);
util::Result<RemoteChatLogPage> list_remote_chat_logs_page(const std::optional<std::string>& platform,
                                                           std::uint32_t limit, std::uint64_t offset);
// Reads a page-query row leniently; never fails.
RemoteChatLogItem remote_chat_log_from_row(const util::sqlite::Statement& row);
util::Result<std::uint64_t> clear_remote_chat_logs();
util::Result<std::uint64_t> cleanup_old_remote_chat_logs(std::uint32_t days);

// Row counts and size; only a failure to obtain the connection fails it.
util::Result<DatabaseStats> get_database_stats();
StatStorageInfo get_stat_storage_info();

// The diagnostic part of the log clean-up: application events and remote-chat rows older than
// `days`, then debug traces older than `days`. Results are ignored; never fails.
void cleanup_old_diagnostic_records(std::uint32_t days);

// ---- structured memory rows (`memory_entries`) ----
// The table operations of the structured memory. They take no lock of the memory system: keeping a
// read-then-write sequence consistent is the caller's task.

// One row, columns in table order. `tags` is held parsed; it is stored as a JSON array text.
struct MemoryEntryRow {
    std::string id;
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    bool enabled = true;
    std::string source = "manual";
    std::optional<std::string> source_session_id;
    std::string created_at;
    std::string updated_at;
    std::string memory_type = "semantic";
    std::string scope = "global";
    std::optional<std::string> workspace_id;
    double salience = 0.6;
    double confidence = 0.7;
    std::int64_t hit_count = 0;
    std::optional<std::string> last_used_at;
    std::optional<std::string> invalidated_at;
};

// Reads a row of the entry select (columns 0..16 in table order). Only an unreadable id, title,
// content, created_at or updated_at fails it; every other column falls back to its default.
util::Result<MemoryEntryRow> memory_entry_row_from_row(const util::sqlite::Statement& row);

// A page, newest update first. An absent limit means all rows; 0 gives an empty list; at most 5000.
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_db(bool include_disabled,
                                                                 std::optional<std::uint32_t> limit,
                                                                 std::optional<std::uint32_t> offset);
util::Result<std::int64_t> count_memory_entries_db_filtered(bool include_disabled);
util::Result<std::optional<MemoryEntryRow>> find_memory_entry_by_id_db(const std::string& id);
// The entries of one scope place ("session", "workspace", anything else meaning "global").
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_for_scope_db(
    const std::string& scope, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& session_id, bool include_disabled);
// Active entries visible from a turn: global ones, the workspace's and the session's.
util::Result<std::vector<MemoryEntryRow>> list_memory_entries_for_prompt_db(
    const std::optional<std::string>& workspace_id, const std::optional<std::string>& session_id,
    std::uint32_t limit);
// Insert or update by id; an existing row keeps its created_at, and its source_session_id when the
// new one is absent.
util::Status upsert_memory_entry_db(const MemoryEntryRow& row);
// All rows in one transaction, skipping ids already present; the number inserted. Any failure
// leaves the table as before.
util::Result<std::uint64_t> import_memory_entries_batch(const std::vector<MemoryEntryRow>& rows);
// One statement: hit_count + 1 and last_used_at = now for every listed id.
util::Status mark_memory_entries_used_db(const std::vector<std::string>& ids, const std::string& now);
// True when a row was deleted.
util::Result<bool> delete_memory_entry_db(const std::string& id);
util::Result<std::uint64_t> clear_memory_entries_db();

}  // namespace stats
