#pragma once
// The record filter of VEXALO_LOG: comma-separated directives, each a level ("info"), a target
// prefix with a level ("vexalo_work_lib::session=debug") or a bare target prefix (every level of
// that target). The most specific matching directive decides; a target no directive matches is off.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace logging {

struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    int max_level = 0;                  // 0 = off, else the most verbose Level value that passes
};

struct Filter {
    std::vector<Directive> directives;
    bool enabled(Level level, std::string_view target) const;
};

// Strict parse; an error when any directive fails.
std::optional<Filter> parse_filter_directives(std::string_view text);

// The filter of the environment value: absent, not UTF-8 or unparsable → "info"; "" → nothing passes.
Filter filter_from_env_value(const char* value);

}  // namespace logging
