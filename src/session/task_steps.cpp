// Task steps read out of reply texts, their placeholders, and the progress that goes with a plan.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/text.hpp"

#include "session/task.hpp"

namespace session {

namespace {


struct Marker {
    std::string_view text;
    bool done;
    bool in_progress;
};

// No marker is a prefix of another, so their order does not matter. A new marker must start with a
// byte that may_hold_step accepts and be at least three bytes long, or the checklist pass will
// never reach it.
constexpr Marker kMarkers[] = {
    {"[x]", true, false},    {"[X]", true, false},  {"\u2611", true, false},  {"\u2705", true, false},
    {"\u2714", true, false}, {"[ ]", false, false}, {"\u2610", false, false}, {"\u2B1C", false, false},
    {"[-]", false, true},    {"[>]", false, true},  {"\u23F3", false, true},  {"\U0001F504", false, true},
};

// normalize_steps_for_status picks these by index, in the order running, paused, completed,
// failed, queued. Reordering them would give a status the wrong label.
constexpr std::string_view kPlaceholders[] = {
    "会话推导：任务处理中", "会话推导：任务已暂停",
    "会话推导：任务已完成", "会话推导：处理失败，请查看会话详情",
    "会话推导：任务排队中",
};

// Drops leading white space only: util::trim shows where the content starts, and the result is cut
// from the original view at that offset, keeping its tail.
std::string_view ltrim(std::string_view s) {
    std::string_view t = util::trim(s);
    return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

bool starts(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::size_t leading_digits(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i;
}

// What follows a number prefix's separator ("." ")" or "、"), or nothing when there is none.
std::optional<std::string_view> after_number_separator(std::string_view s) {
    std::size_t d = leading_digits(s);
    if (d == 0) return std::nullopt;
    // White space may stand between the digits and the separator, and none is needed after it: "2
    // ) Test" gives " Test" and "1.Build" gives "Build".
    std::string_view rest = ltrim(s.substr(d));
    if (rest.empty()) return std::nullopt;
    if (rest[0] == '.' || rest[0] == ')') return rest.substr(1);
    if (starts(rest, "、")) return rest.substr(std::string_view("、").size());
    return std::nullopt;
}

// Whether a line can give a step in any of the three passes below: after its leading white
// space (as util::trim sees it) it must start with a bullet ("-", "*", "+", "\u2022"), a digit,
// "[" or one of the markers, whose first bytes are E2 and F0. Most lines of a long answer start
// otherwise and are passed over without being trimmed.
bool may_hold_step(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                ++i;
                continue;
            }
            break;
        }
        std::size_t p = i;
        bool ok = false;
        const char32_t cp = util::decode_utf8(line, p, &ok);
        // A malformed byte sequence ends the skipping like any visible character; the first-byte
        // test below then decides on it.
        if (!ok || !util::is_unicode_white_space(cp)) break;
        i = p;
    }
    if (i == line.size()) return false;
    const auto c = static_cast<unsigned char>(line[i]);
    return c == '-' || c == '*' || c == '+' || c == '[' || (c >= '0' && c <= '9') || c == 0xE2 || c == 0xF0;
}

// The trimmed, non-empty lines of `text` that may give a step, in order: the text is read once,
// and each pass then looks at these few lines only.
std::vector<std::string_view> step_candidate_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const char* const base = text.data();
    std::size_t start = 0;
    for (;;) {
        // The start check keeps memchr from being called on an empty rest. With text ending in a
        // newline, the last round sees an empty line and the loop ends.
        const void* hit =
            start < text.size() ? std::memchr(base + start, '\n', text.size() - start) : nullptr;
        const std::size_t end =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : text.size();
        const std::string_view line = text.substr(start, end - start);
        if (may_hold_step(line)) {
            // The stored views point into `text`, so its buffer must outlive the returned list.
            std::string_view t = util::trim(line);
            if (!t.empty()) lines.push_back(t);
        }
        if (!hit) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Cuts the label at the first " <- ", then strips white space and outer dashes, so "-- Build -- <-
// Setup" becomes "Build". A label made only of dashes comes out empty, and the callers here drop
// it.
std::string clean_step_label(std::string_view text) {
    std::size_t arrow = text.find(" <- ");
    std::string_view s = arrow == std::string_view::npos ? text : text.substr(0, arrow);
    s = util::trim(s);
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return std::string(util::trim(s));
}

std::vector<TaskStep> extract_task_steps(std::string_view text) {
    std::vector<TaskStep> steps;
    const std::vector<std::string_view> lines = step_candidate_lines(text);
    // Pass 1: checklists.
    for (std::string_view t : lines) {
        for (std::string_view bullet : {"- ", "* ", "+ ", "\u2022 "}) {
            if (starts(t, bullet)) {
                t = ltrim(t.substr(bullet.size()));
                break;
            }
        }
        // Bullet and number may both precede the marker: "- 1. [x] Build" loses "- ", then "1.",
        // and matches "[x]" with the label "Build".
        if (auto rest = after_number_separator(t)) t = ltrim(*rest);
        t = util::trim(t);
        // The shortest markers take three bytes, so a shorter rest cannot match.
        if (t.size() < 3) continue;
        for (const Marker& m : kMarkers) {
            if (!starts(t, m.text)) continue;
            std::string label = clean_step_label(t.substr(m.text.size()));
            if (!label.empty()) steps.push_back({std::move(label), m.done, m.in_progress});
            break;
        }
    }
    // One checklist step is enough to ignore the other forms, so numbered or bulleted notes beside
    // a checklist do not become steps.
    if (!steps.empty()) return steps;
    // Pass 2: numbered lists.
    for (std::string_view t : lines) {
        auto source = after_number_separator(t);
        if (!source) continue;
        std::string label = clean_step_label(*source);
        if (!label.empty()) steps.push_back({std::move(label), false, false});
    }
    if (!steps.empty()) return steps;
    // Pass 3: bulleted lists; one bullet alone is not a plan.
    for (std::string_view t : lines) {
        std::string_view rest;
        if (t.size() >= 2 && (starts(t, "- ") || starts(t, "* "))) {
            rest = t.substr(2);
        } else if (t.size() >= 4 && starts(t, "\u2022 ")) {
            rest = t.substr(4);
        } else {
            continue;
        }
        // A bullet followed directly by "[" is left out, so an unlabelled checkbox that pass 1
        // dropped does not return as a step named "[ ]".
        if (starts(rest, "[")) continue;
        std::string label = clean_step_label(rest);
        if (!label.empty()) steps.push_back({std::move(label), false, false});
    }
    if (steps.size() >= 2) return steps;
    return {};
}

// A reported progress other than zero takes precedence over the steps, though the status still
// bounds it. Zero counts as not reported and is replaced by the share of done steps, if there are
// any steps.
std::uint8_t normalize_progress(TaskStatus status, std::uint8_t progress,
                                const std::vector<TaskStep>& steps) {
    if (status == TaskStatus::Completed) return 100;
    int p = progress;
    if (p == 0 && !steps.empty()) {
        auto done = std::count_if(steps.begin(), steps.end(), [](const TaskStep& s) { return s.done; });
        float share = static_cast<float>(done) / static_cast<float>(steps.size()) * 100.0f;
        p = std::clamp(static_cast<int>(std::round(share)), 0, 100);
        bool any_in_progress =
            std::any_of(steps.begin(), steps.end(), [](const TaskStep& s) { return s.in_progress; });
        // A step under way adds ten points but never lifts the value past 95: one of three done
        // gives 33, then 43; nine of ten gives 90, cut to 85, then 95.
        if (any_in_progress && p <= 94) p = std::min(p, 85) + 10;
    }
    switch (status) {
        case TaskStatus::Running:
        case TaskStatus::Paused:
            // An unfinished task shows neither 0 nor 100. Each branch for a status other than
            // Completed also keeps the value inside the range of the narrowing cast below.
            p = std::clamp(p, 1, 99);
            break;
        case TaskStatus::Failed:
            p = std::clamp(p, 5, 99);
            break;
        case TaskStatus::Queued:
            p = std::min(p, 40);
            break;
        case TaskStatus::Completed:
            break;
    }
    return static_cast<std::uint8_t>(p);
}

bool is_placeholder_step_label(std::string_view label) {
    std::string_view t = util::trim(label);
    return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), t) != std::end(kPlaceholders);
}

// Rebuilds the list with trimmed labels, without blank or placeholder entries, then adjusts the
// flags. The result is never empty, since a placeholder is added when no real step is left.
std::vector<TaskStep> normalize_steps_for_status(TaskStatus status, std::vector<TaskStep> steps) {
    std::vector<TaskStep> kept;
    kept.reserve(steps.size());
    for (auto& s : steps) {
        std::string label(util::trim(s.label));
        // A placeholder from an earlier status would keep saying the wrong thing; the status's own
        // placeholder is supplied below when nothing real is left.
        if (label.empty() || is_placeholder_step_label(label)) continue;
        kept.push_back({std::move(label), s.done, s.in_progress});
    }
    if (kept.empty()) {
        switch (status) {
            case TaskStatus::Running:
                kept.push_back({std::string(kPlaceholders[0]), false, true});
                break;
            case TaskStatus::Paused:
                kept.push_back({std::string(kPlaceholders[1]), false, false});
                break;
            case TaskStatus::Completed:
                kept.push_back({std::string(kPlaceholders[2]), true, false});
                break;
            case TaskStatus::Failed:
                kept.push_back({std::string(kPlaceholders[3]), false, false});
                break;
            case TaskStatus::Queued:
                kept.push_back({std::string(kPlaceholders[4]), false, false});
                break;
        }
        return kept;
    }
    switch (status) {
        case TaskStatus::Running: {
            bool any = std::any_of(kept.begin(), kept.end(), [](const TaskStep& s) { return s.in_progress; });
            // Steps already marked in progress stay as they are, even several. Otherwise the first
            // one not done is marked; if all are done, nothing changes.
            if (!any) {
                auto open = std::find_if(kept.begin(), kept.end(), [](const TaskStep& s) { return !s.done; });
                if (open != kept.end()) open->in_progress = true;
            }
            break;
        }
        case TaskStatus::Completed:
            for (auto& s : kept) s.done = true, s.in_progress = false;
            break;
        default:
            // Paused, failed and queued tasks have nothing under way, but finished steps keep
            // their done flag.
            for (auto& s : kept) s.in_progress = false;
            break;
    }
    return kept;
}

}  // namespace session
