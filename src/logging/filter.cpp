/*
 * Turns the filter text into a list of directives and decides from that list whether a record
 * passes. The environment value goes through the strict parser, and when that fails the whole
 * value gives way to "info", so one bad directive also discards the good ones beside it. Deciding
 * only reads the list, whose order matters: between equally specific directives the later one
 * wins.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace logging {

namespace {

// Case is ignored, so "WARN" and "2" both give 2. Any other text, the empty one included, gives no
// value, which callers must keep apart from the 0 of "off".
std::optional<int> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    static constexpr std::pair<std::string_view, int> kLevels[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
        {"0", 0},   {"1", 1},     {"2", 2},    {"3", 3},    {"4", 4},     {"5", 5},
    };
    for (const auto& [name, value] : kLevels) {
        if (lower == name) return value;
    }
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view target) {
    // Span and field selectors ("target[span{field}]") are not supported: such a directive fails.
    return !target.empty() && target.find_first_of("[]{}= \t") == std::string_view::npos;
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const Directive& d : directives) {
        if (d.target) {
            if (target.substr(0, d.target->size()) != *d.target) continue;
            // The longer prefix wins, and >= lets the later of two equal ones win: with
            // "a=info,a::b=debug" the target "a::b::c" gets debug and "a::x" gets info.
            if (best == nullptr || !best->target || d.target->size() >= best_len) {
                best = &d;
                best_len = d.target->size();
            }
        } else if (best == nullptr || !best->target) {
            best = &d;
        }
    }
    // A limit of 0 stops even Error, whose value is 1.
    return best != nullptr && static_cast<int>(level) <= best->max_level;
}

std::optional<Filter> parse_filter_directives(std::string_view text) {
    Filter filter;
    std::size_t pos = 0;
    // The last item leaves pos one past the end: "info,a=warn" is cut at 4 and 11, and pos stops
    // at 12.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = trim_ascii(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            std::string_view target = trim_ascii(item.substr(0, eq));
            std::optional<int> level = parse_level(trim_ascii(item.substr(eq + 1)));
            if (!valid_target(target) || !level) return std::nullopt;
            filter.directives.push_back({std::string(target), *level});
        } else if (std::optional<int> level = parse_level(item)) {
            // Levels are tried before targets, so a bare "debug" is a level; "debug=trace" makes
            // it a target.
            filter.directives.push_back({std::nullopt, *level});
        } else if (valid_target(item)) {
            filter.directives.push_back({std::string(item), static_cast<int>(Level::Trace)});
        } else {
            return std::nullopt;
        }
    }
    return filter;
}

Filter filter_from_env_value(const char* value) {
    Filter info_only{{Directive{std::nullopt, static_cast<int>(Level::Info)}}};
    if (value == nullptr || !util::is_valid_utf8(value)) return info_only;
    std::optional<Filter> parsed = parse_filter_directives(value);
    return parsed ? std::move(*parsed) : info_only;
}

}  // namespace logging
