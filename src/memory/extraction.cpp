// Learning from a finished turn: at most one entry per turn, derived from the user's message by
// fixed word rules (no model). A fact said again refreshes its entry; a contradicting older entry
// (concise against detailed, Chinese against English) is invalidated before the new one is stored.
// Runs on background threads; the whole decision is made under the structured-memory lock.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "config/unified.hpp"
#include "memory/addon.hpp"
#include "memory/extraction_rules.hpp"
#include "memory/store.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace memory {

namespace {

using Words = std::vector<std::string_view>;

// Gate for the whole extraction: the full message, white space collapsed, must contain one of
// these or the turn yields nothing.
const Words kTriggerWords = {"记住", "以后", "偏好", "习惯", "请保持",   "请用",     "尽量",     "不要",
                             "别",   "总是", "我叫", "叫我", "这个项目", "这个仓库", "当前项目", "本项目"};
// Looked up in the content already cut to 160 characters, so a word further back does not make the
// fact procedural. "我叫小明，在上海工作" passes the trigger gate through "我叫" but has none of these, so it
// becomes "semantic".
const Words kProceduralWords = {"以后", "请", "不要", "别", "务必", "必须", "优先", "记住", "习惯", "偏好"};
const Words kWorkspaceWords = {"这个项目", "这个仓库", "当前项目", "本项目", "这个代码库"};
const Words kConfidenceWords = {"以后", "务必", "一定", "请保持", "记住"};
const Words kConciseWords = {"简洁", "简短", "精炼", "要点"};
const Words kDetailedWords = {"详细", "展开", "全面", "长一些"};
const Words kChineseWords = {"中文", "汉语"};
const Words kEnglishWords = {"英文", "英语", "english"};

struct TagRule {
    Words words;
    std::string_view tag;
};
// Every row is tested, so one message can collect several tags. The concise and the detailed row
// give the same tag, so a wish for short answers and an older one for long answers share it and
// count as related however different their wording.
const TagRule kTagRules[] = {
    {{"简洁", "简短", "精炼"}, "输出风格"}, {{"详细", "展开", "全面"}, "输出风格"},
    {{"不要", "别", "禁止"}, "禁忌"},       {{"我叫", "叫我"}, "称呼"},
    {{"中文", "英文", "英语"}, "语言偏好"}, {{"这个项目", "这个仓库", "当前项目", "本项目"}, "项目约束"}};

double salience_for(const std::string& memory_type) {
    if (memory_type == "procedural") return 0.85;
    if (memory_type == "semantic") return 0.72;
    if (memory_type == "episodic") return 0.55;
    return 0.65;
}

// Symmetric: one text must hold a word of one side and the other text a word of the opposite side.
// Only the presence of words counts, so a text naming both languages conflicts with a text naming
// either.
bool contradicts(const std::string& a, const std::string& b) {
    auto opposite = [&](const Words& x, const Words& y) {
        return (contains_any(a, x) && contains_any(b, y)) || (contains_any(a, y) && contains_any(b, x));
    };
    return opposite(kConciseWords, kDetailedWords) || opposite(kChineseWords, kEnglishWords);
}

// The id and `created_at` are left alone, so the caller's write goes to the entry it found. A
// disabled or invalidated entry becomes active again, and a source that is not blank stays, so an
// entry from elsewhere keeps its origin.
void refresh_from(MemoryEntry& e, const AutoMemoryCandidate& c, const std::optional<std::string>& session,
                  const std::string& now) {
    e.title = c.title;
    e.content = c.content;
    e.memory_type = c.memory_type;
    e.scope = c.scope;
    e.salience = c.salience;
    e.confidence = c.confidence;
    e.tags = normalize_tags(c.tags);
    e.workspace_id = c.workspace_id;
    e.enabled = true;
    e.invalidated_at.reset();
    e.updated_at = now;
    if (util::is_blank(e.source)) e.source = "auto";
    // Without a session the entry keeps the session id it had.
    if (session) e.source_session_id = session;
}

}  // namespace

std::optional<AutoMemoryCandidate> candidate_from_turn(const MemoryTurnContext& context) {
    if (context.mode != "chat" && context.mode != "agent") return std::nullopt;
    if (util::is_blank(context.user_message) || util::is_blank(context.assistant_reply)) return std::nullopt;
    std::string text = collapse_whitespace(context.user_message);
    // Characters are counted, not bytes: eight Chinese characters pass although they take 24
    // bytes.
    if (util::count_code_points(text) < 8) return std::nullopt;
    if (text.ends_with("?") || text.ends_with("？")) return std::nullopt;
    if (!contains_any(text, kTriggerWords)) return std::nullopt;

    AutoMemoryCandidate c;
    // Type, scope and tags below are judged on this cut text, so they describe what is stored.
    c.content = util::first_code_points(text, 160);
    c.title = util::first_code_points(c.content, 22);
    c.memory_type = contains_any(c.content, kProceduralWords) ? "procedural" : "semantic";
    std::optional<std::string> workspace;
    if (context.workspace_id) workspace = normalize_optional_workspace_id(std::string(*context.workspace_id));
    // Both are needed: a message about "这个项目" with no usable workspace id is stored as global,
    // with `workspace_id` left empty.
    if (contains_any(c.content, kWorkspaceWords) && workspace) {
        c.scope = "workspace";
        c.workspace_id = workspace;
    } else {
        c.scope = "global";
    }
    bool tagged = false;
    for (const auto& rule : kTagRules) {
        if (contains_any(c.content, rule.words)) {
            c.tags.emplace_back(rule.tag);
            tagged = true;
        }
    }
    // A candidate goes into normalization with at least one tag.
    if (!tagged) c.tags.emplace_back("偏好");
    c.tags = normalize_tags(c.tags);
    c.salience = salience_for(c.memory_type);
    // Reads the uncut message, so "务必" at character 200 still gives 0.82.
    c.confidence = contains_any(context.user_message, kConfidenceWords) ? 0.82 : 0.70;
    return c;
}

ExtractionThresholds extraction_thresholds(double similarity, double conflict) {
    ExtractionThresholds t;
    // Finiteness is tested first because clamp lets NaN through. So 0.2 becomes 0.3, while NaN or
    // infinity becomes 0.68.
    t.similarity = std::isfinite(similarity) ? std::clamp(similarity, 0.3, 0.95) : 0.68;
    t.conflict = std::isfinite(conflict) ? std::clamp(conflict, 0.1, 0.9) : 0.35;
    return t;
}

util::Status StructuredMemoryAddon::extract_from_turn(const MemoryTurnContext& context) const {
    std::optional<AutoMemoryCandidate> found = candidate_from_turn(context);
    // Nothing to learn counts as success, and leaves before the import, the configuration and the
    // database are touched.
    if (!found) return {};
    const AutoMemoryCandidate& c = *found;

    // Must come before the lock below: the import takes the same non-recursive mutex, so calling
    // it with the lock held would deadlock.
    VX_TRY(ensure_json_migrated());
    const auto ms = config::unified::load_config().general.memory_strategy;
    ExtractionThresholds limits =
        extraction_thresholds(ms.iteration_similarity_threshold, ms.iteration_conflict_overlap_threshold);
    std::optional<std::string> session;
    if (!util::is_blank(context.session_id)) session = util::first_code_points(util::trim(context.session_id), 128);
    std::string now = now_string();

    std::lock_guard<std::mutex> hold(structured_memory_lock());
    // A fact said again returns from this branch, before the contradiction pass, so repeating it
    // invalidates no other entry.
    auto duplicate = VX_TRY(
        find_by_dedupe_key(normalize_dedupe_key(c.content), c.memory_type, c.scope, c.workspace_id, session));
    if (duplicate) {
        MemoryEntry e = std::move(*duplicate);
        refresh_from(e, c, session, now);
        return stats::upsert_memory_entry_db(entry_to_row(e));
    }

    auto rows = VX_TRY(stats::list_memory_entries_for_scope_db(c.scope, c.workspace_id, session, true));
    std::vector<MemoryEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(entry_from_row(row));
    // Evaluated afresh in both loops. An entry invalidated by the first one has `enabled` false by
    // then and cannot be picked as merge target in the second.
    auto considered = [&](const MemoryEntry& e) {
        return e.enabled && !is_invalidated(e) && same_memory_scope(e, c.scope, c.workspace_id, session);
    };
    BigramSet candidate_pairs = bigram_set(c.content);

    for (auto& e : entries) {
        if (!considered(e)) continue;
        bool related = false;
        for (const auto& tag : c.tags) {
            if (std::find(e.tags.begin(), e.tags.end(), tag) != e.tags.end()) related = true;
        }
        // Words are compared only when no tag is shared. The bound is strict: with 0.35, a
        // similarity of exactly 0.35 is not related.
        if (!related) related = lexical_similarity(candidate_pairs, bigram_set(e.content)) > limits.conflict;
        // Relation alone changes nothing; the opposite words must be there too. "以后回答请简洁一点" thus
        // retires a stored "请详细展开说明" tagged "输出风格".
        if (!related || !contradicts(c.content, e.content)) continue;
        e.enabled = false;
        e.invalidated_at = now;
        e.updated_at = now;
        VX_TRY(stats::upsert_memory_entry_db(entry_to_row(e)));
    }

    MemoryEntry* target = nullptr;
    double best = -1;
    for (auto& e : entries) {
        if (!considered(e)) continue;
        if (normalize_memory_type(e.memory_type, "semantic") != c.memory_type) continue;
        // Merging by similarity overwrites only entries whose source begins with "auto"; one from
        // another source is left as it is, however similar.
        if (!e.source.starts_with("auto")) continue;
        double sim = lexical_similarity(candidate_pairs, bigram_set(e.content));
        // The threshold is inclusive, and the first of equals wins: at 0.68, similarities 0.70,
        // 0.81 and 0.81 select the second entry. `target` points into `entries`, which must not
        // grow before it is used.
        if (sim >= limits.similarity && sim > best) {
            best = sim;
            target = &e;
        }
    }
    if (target) {
        refresh_from(*target, c, session, now);
        return stats::upsert_memory_entry_db(entry_to_row(*target));
    }

    MemoryEntry e;
    e.id = util::uuid_v4();
    e.title = c.title;
    e.content = c.content;
    e.tags = normalize_tags(c.tags);
    e.memory_type = c.memory_type;
    e.scope = c.scope;
    e.workspace_id = c.workspace_id;
    e.salience = c.salience;
    e.confidence = c.confidence;
    e.source = "auto";
    e.source_session_id = session;
    e.created_at = now;
    e.updated_at = now;
    VX_TRY(stats::upsert_memory_entry_db(entry_to_row(e)));
    // Only this path adds an entry, so the merges above return without enforcing the limit.
    return enforce_entry_limit();
}

}  // namespace memory
