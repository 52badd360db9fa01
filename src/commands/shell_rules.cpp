/*
 * Turns shell operators into semicolons, cuts the line at semicolons and line feeds, and decides
 * whether one allowed-command rule covers a command. The rule check runs the splitter first and
 * goes on only when exactly one segment comes back. There the segments serve just for that count:
 * the comparison itself uses the command text as given, white space included.
 */
#include "commands/shell_rules.hpp"

#include "util/text.hpp"

namespace commands {

namespace {

// "&&", "||" and "|" all become ";" (in that order, so "|||" is ";;").
std::string unify_separators(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Pairs are tested before the single "|", so "a || b" gives "a ; b" with one separator,
        // not two.
        if ((s[i] == '&' || s[i] == '|') && i + 1 < s.size() && s[i + 1] == s[i]) {
            out += ';';
            ++i;
        } else if (s[i] == '|') {
            out += ';';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) out.push_back(util::decode_utf8(s, p));
    return out;
}

// Matches greedily with one point of return: on a mismatch the latest "*" takes one more code
// point and matching resumes behind it. With text "git log" and pattern "git*g", the star first
// takes nothing, then grows over " ", "l" and "o" until the last "g" fits. Working on code points
// lets "?" stand for one whole multi-byte character.
bool glob_match(std::string_view text, std::string_view pattern) {
    auto t = code_points(text);
    auto p = code_points(pattern);
    std::size_t ti = 0, pi = 0;
    std::size_t star = std::string::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
            ++ti;
            ++pi;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_t = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++star_t;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace

std::vector<std::string> split_shell_command_segments(std::string_view command) {
    std::string s = unify_separators(command);
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The "<=" admits the empty piece after a final separator; it yields no words and is dropped.
    while (start <= s.size()) {
        std::size_t end = s.find_first_of(";\n", start);
        if (end == std::string::npos) end = s.size();
        std::string_view piece(s.data() + start, end - start);
        std::string joined;
        std::size_t p = 0;
        while (p < piece.size()) {
            // Skip white space, then take one word.
            while (p < piece.size()) {
                std::size_t q = p;
                bool ok = false;
                char32_t c = util::decode_utf8(piece, q, &ok);
                if (!ok || !util::is_unicode_white_space(c)) break;
                p = q;
            }
            std::size_t word_start = p;
            while (p < piece.size()) {
                std::size_t q = p;
                bool ok = false;
                char32_t c = util::decode_utf8(piece, q, &ok);
                // Bytes that do not decode count as part of a word, so they are kept unchanged and
                // the outer loop still moves on.
                if (ok && util::is_unicode_white_space(c)) break;
                p = q;
            }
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

bool command_matches_rule(std::string_view command, std::string_view rule) {
    // An empty or blank command has no segments and is refused here too.
    if (split_shell_command_segments(command).size() != 1) return false;
    if (rule.find_first_of("*?") != std::string_view::npos) return glob_match(command, rule);
    if (command.size() == rule.size()) return command == rule;
    if (command.size() < rule.size()) return false;
    if (command.substr(0, rule.size()) != rule) return false;
    // The size checks above leave at least one byte in rest, so rest[0] exists. Rule "git" accepts
    // "git status" but not "gitk".
    std::string_view rest = command.substr(rule.size());
    if (rest[0] == '&' || rest[0] == '|' || rest[0] == ';') return true;
    std::size_t p = 0;
    bool ok = false;
    char32_t c = util::decode_utf8(rest, p, &ok);
    return ok && util::is_unicode_white_space(c);
}

}  // namespace commands
