// The structured-memory block of a turn's system prompt: the active entries visible from the turn
// are scored against the turn's request, chosen within the entry, character and per-type budgets,
// rendered, and counted as used. Takes no memory lock: it reads, and its hit update is one
// statement. Runs on whichever thread builds the prompt.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "config/unified.hpp"
#include "logging/logging.hpp"
#include "memory/addon.hpp"
#include "memory/prompt_scoring.hpp"
#include "memory/store.hpp"
#include "util/text.hpp"

namespace memory {

namespace {

constexpr std::string_view kPromptLogTarget = "vexalo_work_lib::memory";

// The budgets of one section after read_limits has replaced zeros and clamped the rest, so each
// count here is at least 1 and the selection loop needs no check for zero.
struct PromptLimits {
    double relevance_threshold;
    std::uint32_t max_entries;
    std::uint32_t max_chars;
    std::uint32_t semantic_quota;
    std::uint32_t procedural_quota;
    std::uint32_t episodic_quota;
};

// Zero in the configuration means the default, not "none": a semantic quota of 0 becomes 3, 5
// stays 5 and 50 becomes 12. The character budget works alike: 0 gives 1800, while 50 is raised to
// 200.
PromptLimits read_limits() {
    const auto ms = config::unified::load_config().general.memory_strategy;
    auto quota = [](std::uint32_t v, std::uint32_t fallback) {
        return v == 0 ? fallback : std::min<std::uint32_t>(v, 12);
    };
    PromptLimits l;
    // clamp would let NaN through, and since no score compares below NaN, the threshold would then
    // drop nothing. An infinite value also gets 1.05, not the nearer bound.
    l.relevance_threshold =
        std::isfinite(ms.relevance_threshold) ? std::clamp(ms.relevance_threshold, 0.0, 4.0) : 1.05;
    l.max_entries = ms.max_prompt_entries == 0 ? 8 : std::min<std::uint32_t>(ms.max_prompt_entries, 24);
    l.max_chars = ms.max_prompt_chars == 0 ? 1800 : std::clamp<std::uint32_t>(ms.max_prompt_chars, 200, 8000);
    l.semantic_quota = quota(ms.semantic_quota, 3);
    l.procedural_quota = quota(ms.procedural_quota, 4);
    l.episodic_quota = quota(ms.episodic_quota, 2);
    return l;
}

// A session entry without a source session is hidden everywhere. A workspace entry without a
// workspace is shown just to turns that have none either, as two empty optionals compare equal.
// Any other scope is visible from every turn.
bool visible_from(const MemoryEntry& e, const MemoryPromptContext& c) {
    if (e.scope == "session") return e.source_session_id && *e.source_session_id == c.session_id;
    if (e.scope == "workspace") return e.workspace_id == c.workspace_id;
    return true;
}

// Charged against max_chars: a title of 4 characters, content of 20 and one tag "ui" cost 24 + 2 +
// 4 + 20 = 50. The lines above the list are not charged, so the finished section can be longer
// than the budget.
std::size_t entry_cost(const MemoryEntry& e) {
    std::size_t cost = 24;
    for (const auto& t : e.tags) cost += t.size();
    return cost + util::count_code_points(e.title) + util::count_code_points(e.content);
}

}  // namespace

// Blanks are collapsed before the cut, so that runs of them do not use up the 280 code points.
std::string normalize_query_hint(std::string_view text) {
    return util::first_code_points(collapse_whitespace(text), 280);
}

double recency_score(std::string_view time_text) {
    return recency_score(time_text,
                         config::unified::load_config().general.memory_strategy.hotness_decay_days);
}

// Falls with age in whole days as 1 / (days / decay + 1): with a decay of 30, an entry of today
// gives 1.0, one 30 days old 0.5 and one 90 days old 0.25. Text that does not parse to its very
// end gives the middle value 0.5, and a future time counts as today.
double recency_score(std::string_view time_text, double decay_days) {
    std::tm tm{};
    std::string text(time_text);
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') return 0.5;
    // The text is read as local time; -1 lets mktime work out whether daylight saving applied on
    // that date.
    tm.tm_isdst = -1;
    std::time_t then = std::mktime(&tm);
    if (then == static_cast<std::time_t>(-1)) return 0.5;
    double days = std::trunc(std::difftime(std::time(nullptr), then) / 86400.0);
    if (days < 0) days = 0;
    // max would hand a NaN first argument back, hence the separate test; the floor of 1 also keeps
    // the division below from meeting zero.
    double decay = std::isnan(decay_days) ? 1.0 : std::max(decay_days, 1.0);
    return 1.0 / (days / decay + 1.0);
}

// Builds the hint's pairs and loads the configuration on each call. build_prompt_section uses the
// other overload, to do both once for all rows.
double score_entry_for_prompt(const MemoryEntry& entry, const MemoryPromptContext& context,
                              std::string_view hint) {
    return score_entry_for_prompt(entry, context, hint, bigram_set(hint),
                                  config::unified::load_config().general.memory_strategy.hotness_decay_days);
}

// Adds up text match, scope, type, age, salience, confidence and past use; without a hint the
// match terms drop out and the other weights change. A match is not required: a global semantic
// entry updated today, never used and with zero salience and confidence, gets 0.78 * 0.8 + 0.574 +
// 0.5 + 0.2025 * 0.28, about 1.75, which is above the default threshold of 1.05.
double score_entry_for_prompt(const MemoryEntry& e, const MemoryPromptContext& c, std::string_view hint,
                              const BigramSet& hint_pairs, double decay_days) {
    double similarity_term = 0;
    double tag_term = 0;
    if (!hint.empty()) {
        similarity_term = lexical_similarity(hint_pairs, bigram_set(e.title + " " + e.content)) * 1.9;
        std::size_t hits = 0;
        // A tag counts when it occurs in the hint byte for byte, case included; the fourth hit
        // reaches the cap.
        for (const auto& t : e.tags) hits += hint.find(t) != std::string_view::npos ? 1 : 0;
        tag_term = std::min(1.0, 0.25 * static_cast<double>(hits)) * 1.1;
    }
    // The scope factor for global entries, below a matching workspace (1.0) or session (0.9). A
    // mismatch only zeroes this term; keeping such entries out is the work of visible_from.
    double f = 0.78;
    if (e.scope == "session") {
        f = (e.source_session_id && *e.source_session_id == c.session_id) ? 0.9 : 0;
    } else if (e.scope == "workspace") {
        if (!e.workspace_id) {
            f = c.workspace_id ? 0 : 1.0;
        } else {
            f = (c.workspace_id && *c.workspace_id == *e.workspace_id) ? 1.0 : 0;
        }
    }
    double r = recency_score(e.updated_at, decay_days);
    // 0.2025 is 0.45 * 0.45, so a never used entry ranks like one whose last use has a recency of
    // 0.45.
    double l = e.last_used_at ? 0.45 * recency_score(*e.last_used_at, decay_days) : 0.2025;
    // The weight for an unknown type, 0.49, lies between semantic (0.574) and episodic (0.406).
    double w = 0.7 * 0.7;
    if (e.memory_type == "procedural") {
        w = 1.0 * 0.7;
    } else if (e.memory_type == "semantic") {
        w = 0.82 * 0.7;
    } else if (e.memory_type == "episodic") {
        w = 0.58 * 0.7;
    }
    double b = util::ascii_lower(e.source) == "manual" ? 0.22 : 0;
    double t;
    double u;
    if (!hint.empty()) {
        t = ((tag_term + similarity_term) + f * 0.8) + w;
        t += r * 0.5;
        t += e.salience * 0.7;
        t += e.confidence * 0.6;
        u = 0.28;
    } else {
        t = (r * 0.7 + w) + e.salience * 0.8 + e.confidence * 0.4;
        t = f * 0.4 + t;
        u = 0.25;
    }
    // The logarithm makes early hits count most: 19 hits give about 0.5, and the cap is reached at
    // 403.
    double hits = std::clamp(std::log(static_cast<double>(e.hit_count) + 1) / 6, 0.0, 1.0);
    double h = std::clamp(hits * 0.55 + l, 0.0, 1.0);
    return b + (h * u + t);
}

// An empty optional means there is nothing to inject and is not a failure.
util::Result<std::optional<MemoryPromptSection>> StructuredMemoryAddon::build_prompt_section(
    const MemoryPromptContext& context) const {
    using Section = std::optional<MemoryPromptSection>;
    VX_TRY(ensure_json_migrated());
    auto rows =
        VX_TRY(stats::list_memory_entries_for_prompt_db(context.workspace_id, context.session_id, 400));

    struct Scored {
        MemoryEntry entry;
        double score;
    };
    std::vector<Scored> scored;
    // Without a user message the hint is empty, which selects the other scoring formula and
    // switches the relevance threshold off.
    std::string hint = context.user_message ? normalize_query_hint(*context.user_message) : std::string();
    BigramSet hint_pairs = bigram_set(hint);
    double decay_days = config::unified::load_config().general.memory_strategy.hotness_decay_days;
    for (const auto& row : rows) {
        MemoryEntry e = entry_from_row(row);
        if (!is_active(e) || !visible_from(e, context)) continue;
        // Scoring has to come before the entry is moved into the list.
        double s = score_entry_for_prompt(e, context, hint, hint_pairs, decay_days);
        scored.push_back({std::move(e), s});
    }
    if (scored.empty()) return Section{};
    PromptLimits limits = read_limits();

    // Scores that cannot be compared (NaN) count as equal, so the update time decides.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
        if (x.score > y.score) return true;
        if (x.score < y.score) return false;
        // Compared as text, which is date order for zero-padded year-first times.
        return x.entry.updated_at > y.entry.updated_at;
    });

    // These pointers lead into scored, which must not grow or be reordered from here on.
    std::vector<const MemoryEntry*> chosen;
    std::size_t cost = 0;
    std::uint32_t semantic = 0, procedural = 0, episodic = 0;
    for (const auto& s : scored) {
        if (!hint.empty() && s.score < limits.relevance_threshold) continue;
        if (chosen.size() >= limits.max_entries) break;
        const std::string& type = s.entry.memory_type;
        // Stays null for an unknown type, which then has no quota and is held by the entry and
        // character budgets alone.
        std::uint32_t* count = nullptr;
        std::uint32_t quota = 0;
        if (type == "semantic") {
            count = &semantic, quota = limits.semantic_quota;
        } else if (type == "procedural") {
            count = &procedural, quota = limits.procedural_quota;
        } else if (type == "episodic") {
            count = &episodic, quota = limits.episodic_quota;
        }
        if (count && *count >= quota) continue;
        std::size_t c = entry_cost(s.entry);
        // The best entry is taken even if it alone exceeds the budget. Later ones that do not fit
        // are passed over without ending the loop: at 1700 of 1800, a cost of 150 is skipped and a
        // following 90 still fits.
        if (cost + c <= limits.max_chars || chosen.empty()) {
            chosen.push_back(&s.entry);
            cost += c;
            if (count) ++*count;
        }
    }
    // Quotas and the entry limit are at least 1, so this happens only when every score is below
    // the threshold.
    if (chosen.empty()) return Section{};

    std::vector<std::string> ids;
    for (const auto* e : chosen) ids.push_back(e->id);
    // Failing to record the use is logged and the section is still returned.
    util::Status used = ensure_json_migrated();
    if (used) used = stats::mark_memory_entries_used_db(ids, now_string());
    if (!used) logging::warn(kPromptLogTarget, "更新记忆命中统计失败: " + used.error());

    std::string out = "以下为结构化记忆（跨会话共享，当前会话 " + context.session_id + "）：\n";
    out += "当前模式：" + context.mode + "\n";
    if (!hint.empty()) out += "当前任务检索关键词：" + hint + "\n";
    out += "这些记忆已自动注入，请优先遵循；若用户要求明显变化，应及时更新相关记忆。\n";
    for (const auto* e : chosen) {
        out += "\n- (" + e->id + ") [" + e->memory_type + "|" +
               (e->scope == "workspace" ? "workspace" : "global") + "] " + e->title + "：" + e->content;
        if (!e->tags.empty()) {
            out += " [标签: ";
            for (std::size_t i = 0; i < e->tags.size(); ++i) out += (i ? ", " : "") + e->tags[i];
            out += "]";
        }
    }
    return Section{MemoryPromptSection{"structured-memory", "结构化记忆外挂", std::move(out)}};
}

}  // namespace memory
