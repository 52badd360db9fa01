// When the maintenance runs, and that it is not lost: the marker written on the turn's thread, the
// debounce table that keeps only a session's newest exchange, the one worker that drains it, the
// in-flight state (one run per session, at most four), the retries, and the start-up replay of
// markers left behind.
//
// One worker serves the whole table, however many turns finish: it is started with the first
// queued exchange and ends when the table is empty. Each poll it runs the exchanges whose session
// has been quiet long enough, oldest first, each on the pool. A run deletes the marker only when
// the marker still holds the exchange the run was given, so an exchange written meanwhile keeps its
// marker; an exchange turned away because its session (or four others) is running goes back into
// the table and is tried again at the next poll instead of being dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/json.hpp"
#include "home/home.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "memory/addon.hpp"
#include "memory/entry.hpp"
#include "memory/maintenance_state.hpp"
#include "session/stored_record.hpp"
#include "util/guarded.hpp"
#include "util/open_below.hpp"
#include "util/process_stamp.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace fs = std::filesystem;

namespace memory {

namespace {

constexpr std::string_view kEngineLogTarget = "vexalo_work_lib::commands::chat_stream";
constexpr std::size_t kMaxRunsInFlight = 4;
constexpr int kMaxAttempts = 5;

util::Guarded<MaintenanceTimings>& timings() {
    static util::Guarded<MaintenanceTimings> t;
    return t;
}

// The lock guards the installation; the hooks are read without it, being installed once before
// the first exchange.
struct Hooks {
    std::mutex lock;
    MaintenanceHooks value;
};
Hooks& hooks_slot() {
    static Hooks h;
    return h;
}

struct DebouncedMaintenanceEntry {
    MaintenanceExchange exchange;  // session id trimmed, texts whole
    std::chrono::steady_clock::time_point queued_at;
    std::string written_at;  // the marker's stamp for this exchange; empty when none was written
    std::uint64_t order = 0;  // when it was queued, among all entries: the worker runs the lowest first
};

struct DebounceTable {
    // Guards entries, next_order and worker_running; wake waits on it.
    std::mutex lock;
    std::map<std::string, DebouncedMaintenanceEntry> entries;
    std::uint64_t next_order = 0;
    bool worker_running = false;   // set by the queuing that starts the worker, cleared by the worker
    std::condition_variable wake;  // new timings: the worker's wait starts over with them
};
// Left alive at exit: the worker may still be waiting on it while static destructors run.
DebounceTable& debounce_table() {
    static auto* t = new DebounceTable();
    return *t;
}

struct MemorySoulMaintenanceState {
    // Guards in_flight, started and running.
    std::mutex lock;
    std::unordered_set<std::string> in_flight;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> started;
    std::size_t running = 0;
};
MemorySoulMaintenanceState& maintenance_state() {
    static MemorySoulMaintenanceState s;
    return s;
}

// Leaves the in-flight set on every way out of a run.
class MemorySoulMaintenanceRunGuard {
  public:
    explicit MemorySoulMaintenanceRunGuard(std::string session_id) : session_id_(std::move(session_id)) {}
    ~MemorySoulMaintenanceRunGuard() { end_memory_soul_maintenance(session_id_); }
    MemorySoulMaintenanceRunGuard(const MemorySoulMaintenanceRunGuard&) = delete;
    MemorySoulMaintenanceRunGuard& operator=(const MemorySoulMaintenanceRunGuard&) = delete;

  private:
    std::string session_id_;
};

bool valid_marker_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    }
    return true;
}

fs::path marker_path(std::string_view session_id) {
    return session::session_dir(session_id) / ".pending_maintenance";
}

std::optional<std::string> read_text(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A session's marker: the exchange still to be learnt from and when it was written. Keys in byte
// order, as the file has always had them; a value that is not a text reads as the default.
struct PendingMarker {
    std::string assistant_reply;
    std::string character_id;  // "" when none
    std::string mode = "chat";
    std::string session_id;
    std::string user_content;
    std::string workspace_id;  // "" when none
    std::optional<std::string> written_at;
};

namespace stored = session::stored;
constexpr auto kMarkerFields = stored::table<PendingMarker>(
    stored::field("assistant_reply", &PendingMarker::assistant_reply, stored::read_text),
    stored::field("character_id", &PendingMarker::character_id, stored::read_text),
    stored::field("mode", &PendingMarker::mode, stored::read_text),
    stored::field("session_id", &PendingMarker::session_id, stored::read_text),
    stored::field("user_content", &PendingMarker::user_content, stored::read_text),
    stored::field("workspace_id", &PendingMarker::workspace_id, stored::read_text),
    stored::field("written_at", &PendingMarker::written_at, stored::read_text_or_null));

// The marker's text as its record, over `defaults`; nothing when the text is not JSON. A value
// other than an object leaves every default.
std::optional<PendingMarker> read_marker(const std::string& text, PendingMarker defaults = {}) {
    app::Json doc = app::Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    if (doc.is_object()) (void)stored::read(kMarkerFields, doc, defaults);
    return defaults;
}

std::optional<std::string> marker_stamp(std::string_view session_id) {
    auto text = read_text(marker_path(session_id));
    if (!text) return std::nullopt;
    auto marker = read_marker(*text);
    return marker ? marker->written_at : std::nullopt;
}

// Deletes the marker only while it still holds what `still_ours` recognises.
void remove_marker_if(std::string_view session_id, const std::function<bool()>& still_ours) {
    if (!valid_marker_session_id(session_id)) return;
    if (!still_ours()) return;
    std::error_code ec;
    fs::remove(marker_path(session_id), ec);
}

void sleep_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

std::vector<session::HistoryMessage> recent_history(std::string_view session_id) {
    try {
        return session::to_history_messages(session::read_session_messages_tail(session_id, 12));
    } catch (const std::exception&) {
        return {};
    }
}

// The extraction once, then the run with up to five attempts. True on success.
bool run_with_retries(const MaintenanceExchange& e, const std::vector<session::HistoryMessage>& history,
                      std::string_view retry_message, std::string_view failure_message) {
    std::optional<std::string_view> workspace;
    if (e.workspace_id) workspace = *e.workspace_id;
    extract_memory_from_turn_with_context(e.mode, e.session_id, workspace, e.user_content, e.assistant_reply);
    std::string last_error;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        util::Status s = run_memory_soul_maintenance(e.mode, e.session_id, history, e.user_content,
                                                     e.assistant_reply, e.character_id);
        if (s) return true;
        last_error = s.error();
        const auto& retryable = maintenance_hooks().is_retryable;
        if (attempt == kMaxAttempts || !retryable || !retryable(last_error)) break;
        auto delay = maintenance_timings().retry_base * (1 << (attempt - 1));
        std::uint64_t delay_secs = 5ull << (attempt - 1);
        logging::warn(kEngineLogTarget, retry_message,
                      {{"session_id", e.session_id},
                       {"attempt", attempt},
                       {"delay_secs", delay_secs},
                       {"error", last_error}});
        sleep_for(delay);
    }
    if (!last_error.empty()) {
        logging::error(kEngineLogTarget, failure_message,
                       {{"session_id", e.session_id}, {"error", last_error}});
    }
    return false;
}

void spawn(std::function<void()> work) {
    const auto& hooks = maintenance_hooks();
    if (hooks.spawn_blocking) {
        hooks.spawn_blocking(std::move(work));
    } else {
        std::thread(std::move(work)).detach();
    }
}

// Takes the oldest queued entry whose session has been quiet long enough, leaving out the sessions
// turned away in this round; none when nothing is due.
std::optional<DebouncedMaintenanceEntry> take_due_entry(const std::set<std::string>& turned_away) {
    const auto quiet = maintenance_timings().quiet;
    const auto now = std::chrono::steady_clock::now();
    auto& table = debounce_table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto due = table.entries.end();
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        if (turned_away.count(it->first) || now - it->second.queued_at < quiet) continue;
        if (due == table.entries.end() || it->second.order < due->second.order) due = it;
    }
    if (due == table.entries.end()) return std::nullopt;
    DebouncedMaintenanceEntry entry = std::move(due->second);
    table.entries.erase(due);
    return entry;
}

// Starts one due entry's run on the pool; false when its session could not begin (the entry is
// then queued again). Runs of different sessions go on side by side, up to the in-flight limit, so
// one session's retry waits do not hold the others back.
bool run_due_entry(DebouncedMaintenanceEntry entry) {
    const std::string session_id = entry.exchange.session_id;
    if (!try_begin_memory_soul_maintenance(session_id)) {
        if (util::is_blank(session_id)) return true;
        // Busy: keep the exchange unless a newer one took its place.
        std::lock_guard<std::mutex> hold(debounce_table().lock);
        debounce_table().entries.try_emplace(session_id, std::move(entry));
        return false;
    }
    auto run = [entry = std::move(entry)] {
        const std::string& id = entry.exchange.session_id;
        MemorySoulMaintenanceRunGuard guard(id);
        bool ok = run_with_retries(entry.exchange, recent_history(id), "后台记忆维护可重试错误",
                                   "后台记忆维护失败");
        if (ok) {
            const std::string& stamp = entry.written_at;
            remove_marker_if(id, [&] { return !stamp.empty() && marker_stamp(id) == stamp; });
        }
    };
    try {
        spawn(std::move(run));
    } catch (...) {
        end_memory_soul_maintenance(session_id);  // no run after all: the session is free again
        throw;
    }
    return true;
}

// The one worker of the table: each poll, every due entry in queue order; gone once the table is
// empty.
void drain_worker() {
    auto& table = debounce_table();
    for (;;) {
        {
            const auto poll = maintenance_timings().poll;
            std::unique_lock<std::mutex> hold(table.lock);
            table.wake.wait_for(hold, poll);
            if (table.entries.empty()) {
                table.worker_running = false;
                return;
            }
        }
        std::set<std::string> turned_away;
        while (auto entry = take_due_entry(turned_away)) {
            std::string session_id = entry->exchange.session_id;
            try {
                if (!run_due_entry(std::move(*entry))) turned_away.insert(std::move(session_id));
            } catch (const std::exception&) {
                // That exchange is lost (its marker stays for the next start); the others still run.
            }
        }
    }
}

struct PendingMaintenanceInfo {
    MaintenanceExchange exchange;
    std::string marker_text;  // as read, to recognise it before deleting
};

// A marker taken by one process's replay: renamed to this name (with the claimant's stamp), so a
// second program on the same home that replays at the same time finds no marker and leaves it.
constexpr std::string_view kClaimedMarkerPrefix = ".pending_maintenance.claimed-";

fs::path claimed_marker_path(std::string_view session_id, const util::ProcessStamp& by) {
    return session::session_dir(session_id) /
           (std::string(kClaimedMarkerPrefix) + util::process_stamp_text(by));
}

// Puts a claimed marker back under its own name, unless a newer marker took that name meanwhile
// (the newer exchange supersedes it).
void unclaim_marker(const fs::path& claimed, const fs::path& marker) {
    if (::renameat2(AT_FDCWD, claimed.c_str(), AT_FDCWD, marker.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) ::unlink(claimed.c_str());
        else if (errno == EINVAL || errno == ENOSYS) {
            if (::link(claimed.c_str(), marker.c_str()) == 0 || errno == EEXIST) ::unlink(claimed.c_str());
        }
    }
}

// A claim whose process has ended (killed in the middle of its replay) goes back to a marker.
void restore_abandoned_claims(const fs::path& session_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(session_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kClaimedMarkerPrefix)) continue;
        auto by = util::parse_process_stamp(std::string_view(name).substr(kClaimedMarkerPrefix.size()));
        if (by && util::process_is_alive(*by)) continue;
        unclaim_marker(it->path(), session_folder / ".pending_maintenance");
    }
}

void compensation_worker(const PendingMaintenanceInfo& info) {
    const std::string& session_id = info.exchange.session_id;
    if (!try_begin_memory_soul_maintenance(session_id)) return;
    MemorySoulMaintenanceRunGuard guard(session_id);
    const fs::path marker = marker_path(session_id);
    const fs::path claimed = claimed_marker_path(session_id, util::own_process_stamp());
    if (::rename(marker.c_str(), claimed.c_str()) != 0) return;  // another program took it
    if (read_text(claimed) != info.marker_text) {
        // A turn wrote a newer marker after the scan; its own maintenance is queued.
        unclaim_marker(claimed, marker);
        return;
    }
    auto history = recent_history(session_id);
    MaintenanceExchange e = info.exchange;
    auto [last_user, last_reply] = extract_last_exchange(history);
    if (util::is_blank(e.user_content)) e.user_content = last_user;
    if (util::is_blank(e.assistant_reply)) e.assistant_reply = last_reply;
    if (util::is_blank(e.user_content) || util::is_blank(e.assistant_reply) ||
        run_with_retries(e, history, "补偿记忆维护可重试错误", "补偿记忆维护失败")) {
        ::unlink(claimed.c_str());
        return;
    }
    unclaim_marker(claimed, marker);
}

}  // namespace

const MaintenanceHooks& maintenance_hooks() {
    // Installed once before the first exchange and never changed afterwards.
    return hooks_slot().value;
}

void install_maintenance_hooks(MaintenanceHooks hooks) {
    std::lock_guard<std::mutex> hold(hooks_slot().lock);
    hooks_slot().value = std::move(hooks);
}

MaintenanceTimings maintenance_timings() {
    return timings().with([](const MaintenanceTimings& t) { return t; });
}

void set_maintenance_timings(const MaintenanceTimings& value) {
    *timings().lock() = value;
    std::lock_guard<std::mutex> hold(debounce_table().lock);
    debounce_table().wake.notify_all();
}

bool try_begin_memory_soul_maintenance(std::string_view session_id) {
    std::string id = util::trim_copy(session_id);
    if (id.empty()) return false;
    auto& s = maintenance_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (maintenance_hooks().prune) maintenance_hooks().prune(s.in_flight, s.started);
    if (s.in_flight.count(id) || s.running >= kMaxRunsInFlight) return false;
    s.in_flight.insert(id);
    s.started[id] = std::chrono::steady_clock::now();
    ++s.running;
    return true;
}

void end_memory_soul_maintenance(std::string_view session_id) {
    std::string id = util::trim_copy(session_id);
    if (id.empty()) return;
    auto& s = maintenance_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.in_flight.erase(id) && s.running > 0) --s.running;
}

void schedule_debounced_memory_soul_maintenance(const MaintenanceExchange& exchange) {
    try {
        if (util::is_blank(exchange.user_content) || util::is_blank(exchange.assistant_reply)) return;
        if (!session_may_teach_memory(exchange.session_id)) return;
        std::string written_at;
        if (valid_marker_session_id(exchange.session_id)) {
            written_at = util::time_format::rfc3339_utc_now();
            const PendingMarker marker{.assistant_reply = truncate_str(exchange.assistant_reply),
                                       .character_id = exchange.character_id.value_or(""),
                                       .mode = exchange.mode,
                                       .session_id = exchange.session_id,
                                       .user_content = truncate_str(exchange.user_content),
                                       .workspace_id = exchange.workspace_id.value_or(""),
                                       .written_at = written_at};
            const std::string text = stored::write(kMarkerFields, marker).dump();
            if (!util::write_data_file(marker_path(exchange.session_id), text)) written_at.clear();
        }
        std::string key = util::trim_copy(exchange.session_id);
        DebouncedMaintenanceEntry entry{exchange, std::chrono::steady_clock::now(), written_at};
        entry.exchange.session_id = key;
        bool start_worker = false;
        {
            auto& table = debounce_table();
            std::lock_guard<std::mutex> hold(table.lock);
            entry.order = table.next_order++;
            table.entries.insert_or_assign(key, std::move(entry));
            start_worker = !table.worker_running;
            table.worker_running = true;
        }
        if (start_worker) {
            try {
                spawn(drain_worker);
            } catch (...) {
                // No worker after all: the next queued exchange tries to start one again.
                std::lock_guard<std::mutex> hold(debounce_table().lock);
                debounce_table().worker_running = false;
                throw;
            }
        }
    } catch (const std::exception&) {
        // Queuing never fails the turn that finished.
    }
}

bool maintenance_queue_busy() {
    {
        std::lock_guard<std::mutex> hold(debounce_table().lock);
        if (debounce_table().worker_running) return true;
    }
    auto& s = maintenance_state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.running > 0;
}

void run_pending_maintenance_compensation() {
    fs::path root = home::get_vexalo_dir() / "sessions";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<PendingMaintenanceInfo> pending;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        if (!it->is_directory(fe)) continue;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || !valid_marker_session_id(name)) continue;
        restore_abandoned_claims(it->path());
        fs::path marker = it->path() / ".pending_maintenance";
        if (!fs::exists(marker, fe)) continue;
        auto text = read_text(marker);
        if (!text) continue;
        PendingMarker defaults;
        defaults.session_id = name;
        auto m = read_marker(*text, std::move(defaults));
        if (!m) continue;
        PendingMaintenanceInfo info;
        info.marker_text = *text;
        MaintenanceExchange& e = info.exchange;
        e.session_id = std::move(m->session_id);
        e.mode = std::move(m->mode);
        if (!m->workspace_id.empty()) e.workspace_id = std::move(m->workspace_id);
        if (!m->character_id.empty()) e.character_id = std::move(m->character_id);
        e.user_content = std::move(m->user_content);
        e.assistant_reply = std::move(m->assistant_reply);
        pending.push_back(std::move(info));
    }
    if (pending.empty()) return;
    logging::info(kEngineLogTarget, "发现未完成的记忆维护任务，开始补偿执行",
                  {{"count", static_cast<std::uint64_t>(pending.size())}});
    for (auto& info : pending) spawn([info = std::move(info)] { compensation_worker(info); });
}

}  // namespace memory
