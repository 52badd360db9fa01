/*
 * Judges shell command lines as plain text: cuts them into simple commands, tests them against
 * allowed-command rules and protected paths, and cleans the rule list and approval mode. Danger
 * questions are handed on to the danger table. Rule matching runs from cheap to costly: literal
 * prefix, then a scan of the text past it for control operators, then the segment count and, for
 * wildcard rules, the glob. The functions share no state, so they can be called in whatever order.
 */
#include "shell_rules/shell_rules.hpp"

#include <unordered_set>

#include "shell_rules/danger_table.hpp"
#include "util/text.hpp"

namespace shell_rules {

namespace {

// Counted in code points, not bytes. A longer rule is dropped whole, because a cut rule would be a
// shorter prefix and so allow more.
constexpr std::size_t kMaxRuleChars = 512;
constexpr std::size_t kMaxRules = 200;

// Length of the White_Space code point at `p`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t p) {
    // `p` must lie inside `s`. ASCII is settled here without decoding.
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    std::size_t q = p;
    bool ok = false;
    char32_t cp = util::decode_utf8(s, q, &ok);
    // decode_utf8 has moved `q` past the code point, so `q - p` is its length in bytes: 3 for
    // U+3000. Malformed bytes give 0 and so count as text.
    return ok && util::is_unicode_white_space(cp) ? q - p : 0;
}

// "&&", "||" and "|" all become ";" (in that order, so "|||" is ";;").
std::string unify_separators(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == '&' || s[i] == '|') && i + 1 < s.size() && s[i + 1] == s[i]) {
            out += ';';
            ++i;
        } else if (s[i] == '|') {
            out += ';';
        } else {
            // A single "&" is copied as it stands, so "a & b" remains one segment.
            out += s[i];
        }
    }
    return out;
}

// Same count as split_shell_command_segments(command).size() == 1, without building the pieces:
// the matcher asks this once per rule.
bool is_single_segment(std::string_view s) {
    // "ls ;" counts 1, since nothing follows the separator; "ls; pwd" counts 2; an empty or blank
    // line counts 0 and is not a single segment either.
    int segments = 0;
    bool piece_has_text = false;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        bool separator =
            c == ';' || c == '\n' || c == '|' || (c == '&' && i + 1 < s.size() && s[i + 1] == '&');
        if (separator) {
            // Only a piece with text raises the count, so repeated separators add nothing. The
            // second such piece settles the answer and ends the scan.
            if (piece_has_text && ++segments > 1) return false;
            piece_has_text = false;
            // An "&" that gets here is known to be doubled, so it takes two bytes; "|" has to be
            // looked at again to tell "||" from a pipe.
            i += (c == '&' || (c == '|' && i + 1 < s.size() && s[i + 1] == '|')) ? 2 : 1;
            continue;
        }
        if (std::size_t w = white_space_at(s, i)) {
            i += w;
        } else {
            piece_has_text = true;
            ++i;
        }
    }
    if (piece_has_text) ++segments;
    return segments == 1;
}

// Lets "?" stand for one whole character instead of one byte of it.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) out.push_back(util::decode_utf8(s, p));
    return out;
}

// Greedy match that goes back only to the latest "*". With "abcbd" and "a*bd", the star first
// takes nothing, "b" matches, "c" fails against "d"; the star then grows to "b" and to "bc", after
// which "bd" matches to the end.
bool glob_match(std::string_view text, std::string_view pattern) {
    auto t = code_points(text);
    auto p = code_points(pattern);
    std::size_t ti = 0, pi = 0;
    std::size_t star = std::string::npos, star_t = 0;
    while (ti < t.size()) {
        // A "*" in the pattern is kept out of the literal comparison; otherwise a "*" in the text
        // would use it up as an ordinary character.
        if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
            ++ti;
            ++pi;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_t = ti;
        } else if (star != std::string::npos) {
            // The star takes one more code point and the pattern resumes just after it. Earlier
            // stars need no retry, as the latest one can absorb whatever they could.
            pi = star + 1;
            ti = ++star_t;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

// True when the text after a rule's literal part could start another command, chain one, feed
// one's output into the matched command or redirect it. A single ";" closing the line (white
// space around it allowed) ends the one command and is let through.
bool continues_with_control(std::string_view rest) {
    std::size_t end = rest.size();
    while (end > 0) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last code point,
        // so that wide blanks are recognised as well.
        std::size_t p = end - 1;
        while (p > 0 && (static_cast<unsigned char>(rest[p]) & 0xC0) == 0x80) --p;
        if (white_space_at(rest, p) != end - p) break;
        end = p;
    }
    // Just one ";" is taken off: " -la ;" passes, while " ;;" still holds a ";" and is refused
    // below.
    if (end > 0 && rest[end - 1] == ';') rest = rest.substr(0, end - 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Quotes are not considered, so an operator inside a quoted argument also counts, which at
        // worst means the rule does not apply.
        switch (rest[i]) {
            case '&':
            case '|':
            case ';':
            case '\n':
            case '`':
            case '>':
            case '<':
                return true;
            // Only "$(" counts here; a plain variable such as "$HOME" does not stop the match.
            case '$':
                if (i + 1 < rest.size() && rest[i + 1] == '(') return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// "$HOME" or "${HOME}" at `p` (not "$HOMEWORK"), with its length.
bool home_variable_at(std::string_view s, std::size_t p, std::size_t& length) {
    // `length` is set only when the result is true. The closing brace ends the name, so this form
    // needs no look at the next character.
    if (s.substr(p).starts_with("${HOME}")) {
        length = 7;
        return true;
    }
    if (s.substr(p).starts_with("$HOME")) {
        // The end of the text reads as '\0', which ends the name: "$HOME" and "$HOME/x" match with
        // length 5, "$HOME_DIR" does not.
        char next = p + 5 < s.size() ? s[p + 5] : '\0';
        bool name_goes_on = next == '_' || (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                            (next >= '0' && next <= '9');
        if (!name_goes_on) {
            length = 5;
            return true;
        }
    }
    return false;
}

}  // namespace

// "a  &&  b | c" is first rewritten to "a  ;  b ; c" and then yields "a", "b" and "c". After the
// rewrite each separator is one byte, which lets `start` move on by `end + 1`.
std::vector<std::string> split_shell_command_segments(std::string_view command) {
    std::string s = unify_separators(command);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find_first_of(";\n", start);
        if (end == std::string::npos) end = s.size();
        std::string_view piece(s.data() + start, end - start);
        std::string joined;
        std::size_t p = 0;
        while (p < piece.size()) {
            while (p < piece.size()) {
                std::size_t w = white_space_at(piece, p);
                if (w == 0) break;
                p += w;
            }
            std::size_t word_start = p;
            while (p < piece.size() && white_space_at(piece, p) == 0) ++p;
            // White space at the end of a piece leaves an empty word here, which must not add a
            // blank.
            if (p > word_start) {
                if (!joined.empty()) joined += ' ';
                joined.append(piece.substr(word_start, p - word_start));
            }
        }
        if (!joined.empty()) segments.push_back(std::move(joined));
        start = end + 1;
    }
    return segments;
}

// Each side is stripped on its own, so quotes need not pair up. The order matters: "'RM'" inside
// double quotes becomes rm, but "RM" inside single quotes keeps its double quotes. White space
// inside the quotes stays.
std::string normalize_shell_token(std::string_view token) {
    std::string_view t = util::trim(token);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    return util::ascii_lower(t);
}

// Either reading is enough to call the command dangerous; the shell reading runs only when the
// plain one finds nothing.
bool is_dangerous_run_command_with_depth(std::string_view command, std::uint8_t depth) {
    return danger::plain_reading_is_dangerous(command, depth) || danger::shell_reading_is_dangerous(command, depth);
}

std::optional<std::string> dangerous_command_description(std::string_view command) {
    return danger::describe(command);
}

bool command_names_protected_path(std::string_view command, const std::vector<std::string>& paths,
                                  const std::vector<std::string>& names, std::string_view home) {
    std::string read;
    read.reserve(command.size());
    // The start of the line begins a word, so a leading "~" is replaced.
    bool word_start = true;
    std::size_t len = 0;
    char quote = 0;
    for (std::size_t p = 0; p < command.size();) {
        char c = command[p];
        // Inside single quotes all is literal up to the next one, so neither "$HOME" nor a
        // backslash has an effect there.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else read += c;
            ++p;
            continue;
        }
        // Has to come before the quote and home tests, so that an escaped quote, "$" or "~" is
        // copied as a plain character. A backslash at the very end is dropped.
        if (c == '\\') {
            if (p + 1 < command.size()) read += command[p + 1];
            p += 2;
            word_start = false;
            continue;
        }
        if (c == '"' || (c == '\'' && quote == 0)) {
            // `quote` is 0 or a double quote at this point. An apostrophe inside double quotes
            // does not enter this branch and is copied as text.
            quote = quote == c ? 0 : (quote == 0 ? c : quote);
            ++p;
            continue;
        }
        // Applies inside double quotes too, whereas "~" below needs to be unquoted.
        if (home_variable_at(command, p, len)) {
            read.append(home);
            p += len;
            word_start = false;
            continue;
        }
        if (c == '~' && word_start && quote == 0) {
            read.append(home);
            ++p;
            word_start = false;
            continue;
        }
        read += c;
        // "=" and ":" are among these so that "--dir=~/x" and "a:~/x" are resolved.
        word_start = c == ' ' || c == '\t' || c == '\n' || c == '=' || c == ':' || c == ';' || c == '|' ||
                     c == '&' || c == '(' || c == '<' || c == '>' || c == '`';
        ++p;
    }
    // Runs after the replacements because they can create double slashes: with home "/", "~/etc"
    // becomes "//etc" and then "/etc".
    std::string tidy;
    tidy.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] == '/' && !tidy.empty() && tidy.back() == '/') continue;
        // Drops "./" after a slash, so "/a/./b" becomes "/a/b"; the dot of "/.ssh" stays because
        // no slash follows it.
        if (read[i] == '.' && !tidy.empty() && tidy.back() == '/' && i + 1 < read.size() && read[i + 1] == '/') {
            ++i;
            continue;
        }
        tidy += read[i];
    }
    for (const std::string& path : paths) {
        std::string_view p = path;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        // An empty entry would be found in every text, hence the guard. The test is for a
        // substring, so "/data" is also found in "/data2".
        if (!p.empty() && tidy.find(p) != std::string::npos) return true;
    }
    for (const std::string& name : names)
        if (!name.empty() && tidy.find(name) != std::string::npos) return true;
    return false;
}

bool command_matches_rule(std::string_view command, std::string_view rule) {
    // The cheap prefix test first: most rules of a list fail it, and the segment count then never
    // has to be taken.
    std::size_t wildcard = rule.find_first_of("*?");
    if (wildcard != std::string_view::npos) {
        std::string_view literal = rule.substr(0, wildcard);
        if (!command.starts_with(literal)) return false;
        // Without this, the "*" of "git log*" would also cover a redirect or substitution typed
        // after it.
        if (continues_with_control(command.substr(literal.size()))) return false;
        return is_single_segment(command) && glob_match(command, rule);
    }
    if (command.size() < rule.size() || !command.starts_with(rule)) return false;
    // With nothing beyond the rule there is no text to scan, so a rule that itself spells "ls > f"
    // matches exactly that command.
    if (command.size() == rule.size()) return is_single_segment(command);
    std::string_view rest = command.substr(rule.size());
    // `rest` is not empty here. Rule "ls" is refused for "lsof"; "&" and "|" pass this test but
    // fail the next one, while "ls;" matches.
    bool boundary = rest[0] == '&' || rest[0] == '|' || rest[0] == ';' || white_space_at(rest, 0) > 0;
    return boundary && !continues_with_control(rest) && is_single_segment(command);
}

std::vector<std::string> normalize_default_allowed_commands(const std::vector<std::string>& rules) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const std::string& rule : rules) {
        // The limit counts kept rules, so blank, overlong and repeated ones take no place.
        if (out.size() >= kMaxRules) break;
        std::string_view trimmed = util::trim(rule);
        if (trimmed.empty() || util::count_code_points(trimmed) > kMaxRuleChars) continue;
        // The views point into `rules`, which outlives the set.
        if (!seen.insert(trimmed).second) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

ApprovalConfig normalize_to_three_approval_config(std::string_view approval_mode,
                                                  bool auto_allow_all_commands) {
    // This mode forces the flag to true whatever the caller passed.
    if (util::ascii_lower(util::trim(approval_mode)) == "auto_all") return {"auto_all", true};
    return {"auto_read", auto_allow_all_commands};
}

}  // namespace shell_rules
