// The shell reader behind the danger test. It follows the shell's own grammar only as far as the
// test needs it: quoting, escapes, parameter and command substitution, the list and pipe
// operators, groups, subshells, function definitions, redirects and here-documents. Constructs
// it does not take apart ("case" patterns, extended globs, a "(" in the middle of a command) make
// the whole line not understood, never silently skipped.
#include "shell_rules/shell_reading.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace shell_rules::reading {

namespace {

// Deepest nesting that enter() lets through before the line fails. All readers of one line add to
// the same count, so a deep line cannot start again from zero inside a substitution.
constexpr int kMaxNesting = 48;
// Counts the commands of the whole line, those of its substitutions included, since all of them go
// into one list.
constexpr std::size_t kMaxCommands = 4096;
// Limits for one word. Eight groups of two alternatives give 2^8 = 256 words, which still fits; a
// ninth such group fails the line. The depth limit counts groups expanded one after the other as
// well as nested ones, because each expansion calls expand_braces one level down.
constexpr std::size_t kMaxBraceWords = 256;
constexpr int kMaxBraceDepth = 16;

// Unquoted brace-expansion characters are held as these until the word is complete; quoted ones
// stay plain text and never expand.
constexpr char kBraceOpen = '\x01';
constexpr char kBraceComma = '\x02';
constexpr char kBraceClose = '\x03';

// The line feed is left out on purpose: it ends a command and starts the bodies of here-documents,
// so read_list has to see it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Separates a plain "${NAME}", whose value can be looked up, from forms such as "${NAME:-x}" or
// "${1}", which read_dollar marks unknown. The empty test comes first because t[0] needs a
// character.
bool is_name(std::string_view t) {
    if (t.empty() || !is_name_start(t[0])) return false;
    for (char c : t)
        if (!is_name_char(c)) return false;
    return true;
}

// Ends an unquoted word.
bool ends_word(char c) {
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

// One open "{" or "(". Groups form a stack: a "}" must find a brace group on top, and a ")" must
// find the stack as its "(" left it, so "( { a )" and "{ ( a }" both fail the line.
struct Group {
    std::string function;  // the function this group is the body of, or empty
    bool brace = false;    // "{ … }" rather than "( … )"
};

// A here-document whose operator has been read but whose body starts only after the next line
// feed. `delimiter` has its quotes removed already; `quoted` remembers that there were some, which
// turns off expansion of the body.
struct PendingDocument {
    std::size_t command = 0;
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
};

// What every reader of one line shares: the result, the variables assigned so far, the open groups.
struct Shared {
    Line line;
    // A missing name means that the value is not known, while an empty string means that it is
    // known to be empty. Code that loses track of a value must therefore erase the entry and not
    // clear it.
    std::unordered_map<std::string, std::string> variables;  // assigned a literal value
    std::optional<std::vector<std::string>> positional;      // set by "set -- …"; none when unknown
    std::vector<Group> groups;
    std::string pending_function;  // "name()" read, its body not yet begun
    bool after_or = false;         // the next command follows "||"
    // Raised by enter() and lowered by leave(), across all readers of the line.
    int nesting = 0;
};

// One word under construction; unquoted field splitting ("${IFS}", a variable holding blanks) ends
// it and starts the next.
struct Building {
    std::vector<Word> done;
    Word word;
    // Tells an empty word from no word: '' sets it without adding text, so split() still stores a
    // word, while a bare blank stores nothing.
    bool started = false;
    void split() {
        if (started) done.push_back(std::move(word));
        word = {};
        started = false;
    }
};

// The bytes an ANSI-C escape ($'…') stands for, appended to `out`; `p` is past the backslash.
void decode_ansi_escape(std::string_view s, std::size_t& p, std::string& out) {
    if (p >= s.size()) return;
    char c = s[p++];
    // Value of one hex digit, or -1, which ends the run of digits. For \x72 the loop below
    // computes 7 * 16 + 2 = 114, the letter "r", so $'\x72m' is read as "rm".
    auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    switch (c) {
        case 'n': out += '\n'; return;
        case 't': out += '\t'; return;
        case 'r': out += '\r'; return;
        case 'a': out += '\a'; return;
        case 'b': out += '\b'; return;
        case 'e':
        case 'E': out += '\x1b'; return;
        case 'f': out += '\f'; return;
        case 'v': out += '\v'; return;
        case 'x':
        case 'u':
        case 'U': {
            std::size_t max = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
            unsigned long value = 0;
            std::size_t n = 0;
            while (n < max && p < s.size() && hex(s[p]) >= 0) value = value * 16 + static_cast<unsigned long>(hex(s[p++])), ++n;
            // No digit followed, so the backslash and the letter stay as they were written.
            if (n == 0) {
                out += '\\';
                out += c;
            } else if (c == 'x') {
                out += static_cast<char>(value);
            } else {
                util::append_utf8(out, static_cast<char32_t>(value));
            }
            return;
        }
        case 'c':
            if (p < s.size()) out += static_cast<char>(s[p++] & 0x1F);
            return;
        default:
            break;
    }
    // Octal, at most three digits: \101 gives (1 * 8 + 0) * 8 + 1 = 65, an "A". Three digits can
    // reach 511, hence the cut to one byte.
    if (c >= '0' && c <= '7') {
        unsigned value = static_cast<unsigned>(c - '0');
        for (int n = 1; n < 3 && p < s.size() && s[p] >= '0' && s[p] <= '7'; ++n) value = value * 8 + static_cast<unsigned>(s[p++] - '0');
        out += static_cast<char>(value & 0xFF);
        return;
    }
    if (c == '\\' || c == '\'' || c == '"' || c == '?') {
        out += c;
        return;
    }
    out += '\\';
    out += c;
}

// One-level-at-a-time brace expansion of a word that holds sentinels: "{rm,-rf,/}" gives three
// words, "/{a,b}/c" two; a brace without a comma at its own level stays as it is. False when the
// word expands past the limits (the line is then not understood).
bool expand_braces(const std::string& text, std::vector<std::string>& out, int level = 0) {
    // Each recursive call has one group fewer to expand, so `level` is the number of groups
    // already replaced on this path. On false, `out` may hold part of the words, and the caller
    // drops it.
    if (level > kMaxBraceDepth) return false;
    for (std::size_t open = text.find(kBraceOpen); open != std::string::npos; open = text.find(kBraceOpen, open + 1)) {
        // Finds the matching close and the commas that belong to this group. In "{a,{b,c}}" the
        // comma between b and c is met at depth 2 and is skipped here; it is found when the result
        // "{b,c}" is expanded in turn.
        int depth = 0;
        std::vector<std::size_t> commas;
        std::size_t close = std::string::npos;
        for (std::size_t i = open; i < text.size(); ++i) {
            if (text[i] == kBraceOpen) {
                ++depth;
            } else if (text[i] == kBraceClose) {
                if (--depth == 0) {
                    close = i;
                    break;
                }
            } else if (text[i] == kBraceComma && depth == 1) {
                commas.push_back(i);
            }
        }
        // Not a group that expands, but one inside it may: for "{a{b,c}}" the search moves on to
        // the inner brace and gives "{ab}" and "{ac}".
        if (close == std::string::npos || commas.empty()) continue;
        std::string prefix = text.substr(0, open);
        std::string suffix = text.substr(close + 1);
        std::size_t from = open + 1;
        // The closing brace serves as the last separator, so the loop also takes the alternative
        // after the final comma. "a{b,c}{d,e}" first becomes "ab{d,e}" and then "ac{d,e}", and
        // recursion turns these into abd, abe, acd, ace, in the shell's order.
        commas.push_back(close);
        for (std::size_t comma : commas) {
            if (out.size() >= kMaxBraceWords) return false;
            if (!expand_braces(prefix + text.substr(from, comma - from) + suffix, out, level + 1)) return false;
            from = comma + 1;
        }
        return true;
    }
    out.push_back(text);
    return true;
}

// Must run after expand_braces: the braces and commas still held as sentinels took part in no
// expansion and become ordinary text again, as in "a,b" or "{x}".
std::string restore_brace_characters(std::string text) {
    for (char& c : text) {
        if (c == kBraceOpen) c = '{';
        else if (c == kBraceComma) c = ',';
        else if (c == kBraceClose) c = '}';
    }
    return text;
}

// A cursor over one text. Groups, subshells and "$(…)" are read by recursion on the same reader,
// while backquoted text, "${…}" bodies and here-document bodies get a reader of their own that
// shares `shared_`. The text is held as a view, so its owner must outlive the reader.
class Reader {
public:
    Reader(std::string_view text, Shared& shared) : s_(text), shared_(shared) {}

    // Reads commands up to the end of the text or, with `closer` ")", up to the matching ")".
    void read_list(char closer) {
        // A refused enter() has already failed the line, so returning without leave() does no harm
        // to the count.
        if (!enter()) return;
        // Index of the command that feeds the next one, or -1. In "curl u | sh" curl is command 0,
        // "|" sets this to 0, and sh is stored with piped_from 0.
        int pipe_from = -1;
        while (ok()) {
            skip_blanks();
            if (p_ >= s_.size()) {
                if (closer != 0) fail();
                break;
            }
            char c = s_[p_];
            char next = p_ + 1 < s_.size() ? s_[p_ + 1] : '\0';
            // Blanks were skipped just before, so this "#" begins a word and opens a comment;
            // inside a word it is plain text and read_word keeps it.
            if (c == '#') {
                skip_comment();
                continue;
            }
            if (c == '\n') {
                // The cursor has to be past the line feed first, because the bodies of the
                // documents opened on this line begin right there.
                ++p_;
                read_here_documents();
                pipe_from = -1;
                shared_.after_or = false;
                continue;
            }
            // Has to be tested before the next check, which treats any other ")" as one that
            // nothing opened.
            if (closer != 0 && c == closer) {
                ++p_;
                break;
            }
            if (c == ')') {
                fail();
                break;
            }
            if (c == ';') {
                while (p_ < s_.size() && (s_[p_] == ';' || s_[p_] == '&')) ++p_;
                pipe_from = -1;
                shared_.after_or = false;
                continue;
            }
            // "&>" is a redirect and is left to read_command. A single "&" puts the command before
            // it in the background; "&&" only separates.
            if (c == '&' && next != '>') {
                p_ += next == '&' ? 2 : 1;
                if (next != '&') mark_last();
                pipe_from = -1;
                shared_.after_or = false;
                continue;
            }
            if (c == '|') {
                if (next == '|') {
                    p_ += 2;
                    pipe_from = -1;
                    shared_.after_or = true;
                    continue;
                }
                p_ += next == '&' ? 2 : 1;
                mark_last();
                pipe_from = static_cast<int>(shared_.line.commands.size()) - 1;
                continue;
            }
            if (c == '(') {
                // "((" is taken as arithmetic without trying a subshell in a subshell. For "((a);
                // b)" read_arithmetic meets a ")" followed by ";" and fails, so the line counts as
                // not understood and is not misread.
                if (next == '(') {
                    p_ += 2;
                    read_arithmetic();
                    continue;
                }
                ++p_;
                // The pending function name moves into the group, so that commands inside belong
                // to that function. On return the stack must hold exactly this one group more than
                // before; otherwise a "{" was left open inside the parentheses.
                std::size_t groups = shared_.groups.size();
                shared_.groups.push_back({std::exchange(shared_.pending_function, {}), false});
                read_list(')');
                if (shared_.groups.size() != groups + 1) fail();
                else shared_.groups.pop_back();
                continue;
            }
            // "{" and "}" are group signs only when they stand alone: "{ a; }" opens a group,
            // while "{a,b}" is a word that goes through brace expansion.
            bool reserved_end = next == '\0' || ends_word(next);
            if (c == '{' && reserved_end) {
                ++p_;
                shared_.groups.push_back({std::exchange(shared_.pending_function, {}), true});
                continue;
            }
            if (c == '}' && reserved_end) {
                ++p_;
                if (shared_.groups.empty() || !shared_.groups.back().brace) fail();
                else shared_.groups.pop_back();
                continue;
            }
            // read_command stops in front of a line feed, ";", "|", ")" or "&" without consuming
            // it. The branches above take exactly these, which is what keeps the loop moving.
            read_command(pipe_from);
            pipe_from = -1;
        }
        // The text ended before the line feed that would start the bodies. Inside parentheses this
        // is no error yet, since the list around them, read by the same reader, may still reach
        // that line feed.
        if (closer == 0 && ok() && !pending_.empty()) fail();
        leave();
    }

    // Only the expansions of a text that is not shell code (a here-document, "${x:-…}"): the
    // commands of its substitutions are read; true when it holds any expansion.
    bool scan_expansions() {
        bool found = false;
        while (ok() && p_ < s_.size()) {
            char c = s_[p_];
            if (c == '\\') {
                p_ += 2;
            } else if (c == '$') {
                // Double-quote rules apply, as single quotes do not quote in such a text. The
                // built word is thrown away except to see whether something was expanded: in "5$
                // each" read_dollar gives back a bare "$", which does not count, while "$HOME"
                // gives "~", which does.
                Building b;
                read_dollar(b, Quoting::InDoubleQuotes);
                found = found || b.word.unknown || b.word.text != "$";
            } else if (c == '`') {
                read_backquoted();
                found = true;
            } else {
                ++p_;
            }
        }
        return found;
    }

private:
    std::string_view s_;
    Shared& shared_;
    std::size_t p_ = 0;
    std::vector<PendingDocument> pending_;

    bool ok() const { return shared_.line.understood; }
    // Moving the cursor to the end also stops the loops that test the position alone; outer
    // readers with a cursor of their own stop through ok().
    void fail() {
        shared_.line.understood = false;
        p_ = s_.size();
    }
    // Counts lists, backquoted texts, "${…}" bodies and here-document bodies. A backquoted command
    // takes two levels, one here for the text and one for the list read from it.
    bool enter() {
        if (++shared_.nesting > kMaxNesting) {
            fail();
            return false;
        }
        return true;
    }
    void leave() { --shared_.nesting; }

    void skip_blanks() {
        while (p_ < s_.size()) {
            if (is_blank(s_[p_])) {
                ++p_;
            } else if (s_[p_] == '\\' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
                p_ += 2;
            } else {
                break;
            }
        }
    }

    void skip_comment() {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
    }

    // A command is stored when its reading ends, after the commands of its own substitutions. In
    // "a $(b) | c" the list holds b and then a, so the last entry is a, the one whose output goes
    // into the pipe.
    void mark_last() {
        if (!shared_.line.commands.empty()) shared_.line.commands.back().piped_or_background = true;
    }

    // Goes outward from the innermost group, because nested groups carry no name: in "f() { (rm
    // x); }" the parentheses are unnamed and rm is still attributed to f.
    std::string current_function() const {
        for (auto it = shared_.groups.rbegin(); it != shared_.groups.rend(); ++it)
            if (!it->function.empty()) return it->function;
        return {};
    }

    // A nested reader on another text shares the line; what it leaves open fails the line.
    void read_text(std::string_view text) {
        // The inner reader starts with no here-documents of its own, but adds its commands and
        // variables to the same line. The pending function name is set aside during the call;
        // otherwise the first command of the nested text would be taken for the function's body.
        Reader inner(text, shared_);
        std::size_t groups = shared_.groups.size();
        std::string pending = std::exchange(shared_.pending_function, {});
        inner.read_list(0);
        if (shared_.groups.size() != groups) fail();
        shared_.pending_function = std::move(pending);
    }

    // "$(…)" or "<(…)" with `p_` past the "(": the commands inside, up to the matching ")".
    void read_substitution() {
        // Stays on the same text, so quotes inside are honoured: in "$(echo ')')" the quoted ")"
        // is consumed as part of a word and does not end the substitution.
        std::size_t groups = shared_.groups.size();
        std::string pending = std::exchange(shared_.pending_function, {});
        read_list(')');
        if (shared_.groups.size() != groups) fail();
        shared_.pending_function = std::move(pending);
    }

    // "$((…))" or "((…))" with `p_` past "((": up to the matching "))", reading substitutions.
    void read_arithmetic() {
        // Counts the parentheses opened inside. For "((1+(2*3)))" the inner "(" raises it to 1,
        // the first ")" brings it back to 0, and the remaining "))" ends the expression. Nothing
        // is computed; the walk exists to find the end and to collect the commands of
        // substitutions.
        int depth = 0;
        while (ok()) {
            if (p_ >= s_.size()) {
                fail();
                return;
            }
            char c = s_[p_];
            if (c == '(') {
                ++depth;
                ++p_;
            } else if (c == ')') {
                if (depth > 0) {
                    --depth;
                    ++p_;
                } else if (p_ + 1 < s_.size() && s_[p_ + 1] == ')') {
                    p_ += 2;
                    return;
                } else {
                    fail();
                }
            } else if (c == '$') {
                Building b;
                read_dollar(b, Quoting::InDoubleQuotes);
            } else if (c == '`') {
                read_backquoted();
            } else if (c == '\'' || c == '"') {
                // Quoted text is read into a word that is dropped, so that a parenthesis inside
                // quotes does not disturb the count.
                Building b;
                if (c == '"') {
                    ++p_;
                    read_double_quoted(b);
                } else {
                    read_single_quoted(b);
                }
            } else {
                ++p_;
            }
        }
    }

    void read_single_quoted(Building& b) {
        std::size_t end = s_.find('\'', p_ + 1);
        if (end == std::string_view::npos) {
            fail();
            return;
        }
        // Copied as it stands, with no sentinels and no glob flag, so '{a,b}' does not expand and
        // '*' is not a pattern.
        b.word.text.append(s_.substr(p_ + 1, end - p_ - 1));
        b.started = true;
        p_ = end + 1;
    }

    // `p_` past the opening double quote; up to and past the closing one.
    void read_double_quoted(Building& b) {
        b.started = true;
        while (ok()) {
            if (p_ >= s_.size()) {
                fail();
                return;
            }
            char c = s_[p_];
            if (c == '"') {
                ++p_;
                return;
            }
            // In double quotes a backslash is removed only before these characters. "\$" gives
            // "$", "\d" keeps both characters, and a backslash at the end of a line disappears
            // together with the line feed.
            if (c == '\\' && p_ + 1 < s_.size() && std::strchr("$`\"\\\n", s_[p_ + 1]) != nullptr) {
                if (s_[p_ + 1] != '\n') b.word.text += s_[p_ + 1];
                p_ += 2;
            } else if (c == '$') {
                read_dollar(b, Quoting::InDoubleQuotes);
            } else if (c == '`') {
                read_backquoted();
                b.word.unknown = true;
            } else {
                b.word.text += c;
                ++p_;
            }
        }
    }

    // "`…`" at `p_`: the commands inside, with the backslashes that protect "$", "`" and "\" removed.
    void read_backquoted() {
        ++p_;
        // A copy is needed because removing backslashes changes the text. An inner pair written as
        // \` becomes a plain ` here, and the nested reader then reads it as a substitution of its
        // own.
        std::string inner;
        while (p_ < s_.size() && s_[p_] != '`') {
            if (s_[p_] == '\\' && p_ + 1 < s_.size() && std::strchr("$`\\", s_[p_ + 1]) != nullptr) {
                inner += s_[p_ + 1];
                p_ += 2;
            } else {
                inner += s_[p_++];
            }
        }
        if (p_ >= s_.size()) {
            fail();
            return;
        }
        ++p_;
        if (enter()) {
            read_text(inner);
            leave();
        }
    }

    // The value of a variable put into the word: "$HOME" as "~", "$IFS" and unquoted values with
    // blanks split the word, a name without a literal value marks the word unknown.
    void put_variable(Building& b, const std::string& name, bool quoted) {
        b.started = true;
        if (name == "HOME") {
            b.word.text += '~';
            return;
        }
        // Unquoted, the separator ends the word being built: "rm${IFS}-rf${IFS}/" gives the three
        // words rm, -rf and /, just as if blanks had been typed.
        if (name == "IFS") {
            if (quoted) b.word.text += ' ';
            else b.split();
            return;
        }
        auto it = shared_.variables.find(name);
        if (it == shared_.variables.end()) {
            b.word.unknown = true;
            return;
        }
        put_value(b, it->second, quoted);
    }

    // Unquoted, a value is split at the characters of IFS: its default, or what the line set.
    void put_value(Building& b, std::string_view value, bool quoted) {
        // With "IFS=,; x=rm,-rf,/" an unquoted $x splits at the commas into rm, -rf and /, and
        // "$x" in quotes stays one word. Braces in a value are added as plain characters and not
        // as sentinels, since the shell expands braces before variables.
        auto ifs = shared_.variables.find("IFS");
        std::string_view separators =
            ifs == shared_.variables.end() ? std::string_view(" \t\n") : std::string_view(ifs->second);
        for (char c : value) {
            if (!quoted && separators.find(c) != std::string_view::npos) {
                b.split();
            } else {
                b.word.text += c;
                b.started = true;
            }
        }
    }

    // "$1" … "$9", "$@" and "$*" once "set -- …" gave the positional parameters: each parameter
    // of "$@" stays a word of its own; without a known "set --" the word is unknown.
    void put_positional(Building& b, char which, bool quoted) {
        b.started = true;
        if (!shared_.positional) {
            b.word.unknown = true;
            return;
        }
        const std::vector<std::string>& params = *shared_.positional;
        if (which == '@' || which == '*') {
            // After "set -- rm -rf /", the word "x$@y" becomes xrm, -rf and /y: text before joins
            // the first parameter and text after joins the last.
            for (std::size_t k = 0; k < params.size(); ++k) {
                if (k > 0) b.split();
                // split() has cleared the flag; setting it again keeps an empty parameter as a
                // word.
                b.started = true;
                put_value(b, params[k], quoted);
            }
            return;
        }
        // "$1" is index 0. A number past the end adds nothing to the word.
        std::size_t n = static_cast<std::size_t>(which - '1');
        if (n < params.size()) put_value(b, params[n], quoted);
    }

    enum class Quoting { Bare, InDoubleQuotes };

    // "$…" at `p_`.
    void read_dollar(Building& b, Quoting quoting) {
        const bool quoted = quoting == Quoting::InDoubleQuotes;
        b.started = true;
        ++p_;
        if (p_ >= s_.size()) {
            b.word.text += '$';
            return;
        }
        char c = s_[p_];
        // Only outside double quotes. Inside them the "$" falls through to the last line of this
        // method as plain text, and the caller reads the quote next.
        if (c == '\'' && !quoted) {
            ++p_;
            while (p_ < s_.size() && s_[p_] != '\'') {
                if (s_[p_] == '\\') {
                    ++p_;
                    decode_ansi_escape(s_, p_, b.word.text);
                } else {
                    b.word.text += s_[p_++];
                }
            }
            if (p_ >= s_.size()) fail();
            else ++p_;
            return;
        }
        if (c == '"' && !quoted) {
            ++p_;
            read_double_quoted(b);
            return;
        }
        if (c == '(') {
            // What the command prints cannot be known, so the word is marked unknown, while the
            // commands inside are still added to the line.
            b.word.unknown = true;
            if (p_ + 1 < s_.size() && s_[p_ + 1] == '(') {
                p_ += 2;
                read_arithmetic();
            } else {
                ++p_;
                read_substitution();
            }
            return;
        }
        if (c == '{') {
            // Looks for the matching "}" with nested braces counted and escaped characters stepped
            // over. A step past the end of the text is caught by the check after the loop.
            std::size_t start = ++p_;
            int depth = 1;
            while (p_ < s_.size()) {
                char d = s_[p_];
                if (d == '\\') {
                    p_ += 2;
                    continue;
                }
                if (d == '\'' && !quoted) {
                    std::size_t end = s_.find('\'', p_ + 1);
                    if (end == std::string_view::npos) break;
                    p_ = end + 1;
                    continue;
                }
                if (d == '{') ++depth;
                if (d == '}' && --depth == 0) break;
                ++p_;
            }
            if (p_ >= s_.size()) {
                fail();
                return;
            }
            std::string body(s_.substr(start, p_ - start));
            ++p_;
            if (is_name(body)) {
                put_variable(b, body, quoted);
            } else {
                // In "${x:-$(id)}" the body is "x:-$(id)", which is not a name: the word becomes
                // unknown and the scan adds id to the commands. `body` owns the text that the
                // inner reader views, so it has to live until the scan is done.
                b.word.unknown = true;
                Reader inner(body, shared_);
                if (enter()) {
                    inner.scan_expansions();
                    leave();
                }
            }
            return;
        }
        if (is_name_start(c)) {
            std::size_t start = p_;
            while (p_ < s_.size() && is_name_char(s_[p_])) ++p_;
            put_variable(b, std::string(s_.substr(start, p_ - start)), quoted);
            return;
        }
        // One digit only, as in the shell: "$10" is "$1" followed by a plain 0.
        if ((c >= '1' && c <= '9') || c == '@' || c == '*') {
            ++p_;
            put_positional(b, c, quoted);
            return;
        }
        // "$0", "$#", "$?", "$$", "$!" and "$-" depend on the running shell, so their value is
        // unknown.
        if ((c >= '0' && c <= '9') || std::strchr("#?$!-", c) != nullptr) {
            ++p_;
            b.word.unknown = true;
            return;
        }
        b.word.text += '$';
    }

    // One unquoted word at `p_`; field splitting and brace expansion may make it several. With
    // `single`, neither happens (assignment values, redirect targets).
    std::vector<Word> read_word(bool single) {
        Building b;
        std::size_t word_start = p_;
        while (ok() && p_ < s_.size()) {
            char c = s_[p_];
            // Process substitution: in "bash <(curl u)" curl is stored as a command of its own and
            // the word given to bash is unknown.
            if ((c == '<' || c == '>') && p_ + 1 < s_.size() && s_[p_ + 1] == '(') {
                p_ += 2;
                b.started = true;
                b.word.unknown = true;
                read_substitution();
                continue;
            }
            if (ends_word(c)) break;
            bool fresh = !b.started;
            b.started = true;
            switch (c) {
                case '\\':
                    if (p_ + 1 < s_.size()) {
                        // An escaped character is added as plain text, so "\{" does not become a
                        // sentinel and "\*" does not set the glob flag. A backslash before a line
                        // feed joins the lines, even within a word.
                        if (s_[p_ + 1] != '\n') b.word.text += s_[p_ + 1];
                        p_ += 2;
                    } else {
                        b.word.text += '\\';
                        ++p_;
                    }
                    break;
                case '\'':
                    read_single_quoted(b);
                    break;
                case '"':
                    ++p_;
                    read_double_quoted(b);
                    break;
                case '$':
                    read_dollar(b, Quoting::Bare);
                    break;
                case '`':
                    read_backquoted();
                    b.word.unknown = true;
                    break;
                case '~': {
                    bool after_assign = single && p_ > word_start && (s_[p_ - 1] == '=' || s_[p_ - 1] == ':');
                    b.word.text += '~';
                    ++p_;
                    if (fresh || after_assign)
                        while (p_ < s_.size() && (is_name_char(s_[p_]) || s_[p_] == '.' || s_[p_] == '-'))
                            b.word.text += s_[p_++];
                    break;
                }
                case '*':
                case '?':
                case '[':
                    b.word.glob = true;
                    b.word.text += c;
                    ++p_;
                    break;
                case '{':
                    // Only an unquoted brace reaches this case, and it is held as a sentinel until
                    // the word is complete. Assignment values and redirect targets keep the plain
                    // character, as no brace expansion follows for them.
                    b.word.text += single ? c : kBraceOpen;
                    ++p_;
                    break;
                case ',':
                    b.word.text += single ? c : kBraceComma;
                    ++p_;
                    break;
                case '}':
                    b.word.text += single ? c : kBraceClose;
                    ++p_;
                    break;
                default:
                    b.word.text += c;
                    ++p_;
                    break;
            }
        }
        // Stores the last word. If nothing was started, as when the cursor already stood at an
        // operator, the result is empty, and callers use that to notice a missing word.
        b.split();
        if (single) return std::move(b.done);
        std::vector<Word> out;
        for (Word& w : b.done) {
            std::vector<std::string> texts;
            if (!expand_braces(w.text, texts)) {
                fail();
                return {};
            }
            // The flags belong to the whole word, so each word that comes out of it inherits them:
            // "{a,*}" marks both "a" and "*" as globs.
            for (std::string& t : texts) out.push_back({restore_brace_characters(std::move(t)), w.unknown, w.glob});
        }
        return out;
    }

    // "NAME=" or "NAME+=" at `p_`.
    std::size_t assignment_name_end() const {
        // Returns the index just past the name. 0 can stand for "no assignment" because a name has
        // at least one character, so a real end is 1 or more.
        if (p_ >= s_.size() || !is_name_start(s_[p_])) return 0;
        std::size_t q = p_;
        while (q < s_.size() && is_name_char(s_[q])) ++q;
        if (q < s_.size() && s_[q] == '=') return q;
        if (q + 1 < s_.size() && s_[q] == '+' && s_[q + 1] == '=') return q;
        return 0;
    }

    void read_assignment(std::size_t name_end) {
        std::string name(s_.substr(p_, name_end - p_));
        p_ = name_end + (s_[name_end] == '+' ? 2 : 1);
        if (p_ < s_.size() && s_[p_] == '(') {  // an array: its words are not run
            ++p_;
            int depth = 1;
            while (p_ < s_.size() && depth > 0) {
                if (s_[p_] == '(') ++depth;
                if (s_[p_] == ')') --depth;
                // Elements are skipped, but commands inside their substitutions do run when the
                // array is built and are therefore read.
                if (s_[p_] == '$' || s_[p_] == '`') {
                    Building b;
                    if (s_[p_] == '$')
                        read_dollar(b, Quoting::InDoubleQuotes);
                    else read_backquoted();
                    continue;
                }
                ++p_;
            }
            if (depth > 0) fail();
            // No single literal value stands for an array, so later uses of the name become
            // unknown.
            shared_.variables.erase(name);
            return;
        }
        std::vector<Word> value = read_word(true);
        // "x=" records a known empty value. After "x=$(date)" the name is erased instead, so that
        // an older literal value cannot be mistaken for the current one.
        if (value.empty()) shared_.variables[name].clear();
        else if (value[0].unknown) shared_.variables.erase(name);
        else shared_.variables[name] = value[0].text;
    }

    void read_redirect(Command& cmd, std::size_t op_start, std::vector<PendingDocument>& documents) {
        // Starts at the operator, past a descriptor number, which is not recorded: "2>log" is
        // stored with the operator ">".
        p_ = op_start;
        std::string op;
        if (s_[p_] == '&') op += s_[p_++];  // "&>" and "&>>"
        // Longer operators come before their own prefixes, since the first match wins; with "<<"
        // in front, "<<<" would be read as a here-document. For "&>>log" the "&" is taken above
        // and ">>" here, giving "&>>".
        static constexpr std::string_view kOperators[] = {"<<<", "<<-", "<<", "<>", "<&", ">>", ">|", ">&", "<", ">"};
        for (std::string_view o : kOperators)
            if (s_.substr(p_).starts_with(o)) {
                op += o;
                p_ += o.size();
                break;
            }
        skip_blanks();
        std::size_t target_start = p_;
        std::vector<Word> target = read_word(true);
        if (!ok()) return;
        if (target.empty()) {
            fail();
            return;
        }
        if (op == "<<" || op == "<<-") {
            // The word reader has removed the quotes from the target, so the source spelling is
            // examined: <<'END' has the delimiter END but counts as quoted, and its body stays
            // literal. The command index 0 is a placeholder that read_command fills in when it
            // stores the command.
            std::string_view raw = s_.substr(target_start, p_ - target_start);
            bool quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
            documents.push_back({0, target[0].text, quoted, op == "<<-"});
            return;
        }
        if (op == "<<<") {
            cmd.input_text = target[0].text;
            cmd.input_text_unknown = target[0].unknown;
            return;
        }
        cmd.redirects.push_back({op, std::move(target[0])});
    }

    // At a line feed: the bodies of the here-documents opened on the line just ended.
    void read_here_documents() {
        // Bodies follow one another in the order in which they were queued. When one command has
        // two here-documents, the later body replaces the earlier one as its input, as in the
        // shell.
        for (PendingDocument& doc : pending_) {
            std::string body;
            bool closed = false;
            while (p_ < s_.size()) {
                std::size_t end = s_.find('\n', p_);
                std::size_t line_end = end == std::string_view::npos ? s_.size() : end;
                std::string_view line = s_.substr(p_, line_end - p_);
                p_ = end == std::string_view::npos ? s_.size() : end + 1;
                if (doc.strip_tabs)
                    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
                // The whole line has to equal the delimiter; with "<<-" leading tabs are dropped
                // first, from body lines too. A body that reaches the end of the text without such
                // a line fails the reading.
                if (line == doc.delimiter) {
                    closed = true;
                    break;
                }
                body.append(line);
                body += '\n';
            }
            if (!closed) {
                fail();
                return;
            }
            bool expanded = false;
            // With an unquoted delimiter the shell expands the body before the command sees it, so
            // its substitutions are read as commands and the text is marked unknown if it held an
            // expansion. The body may be moved into the command only after this scan, because the
            // inner reader views it.
            if (!doc.quoted && enter()) {
                Reader inner(body, shared_);
                expanded = inner.scan_expansions();
                leave();
            }
            if (doc.command < shared_.line.commands.size()) {
                Command& cmd = shared_.line.commands[doc.command];
                cmd.input_text = std::move(body);
                cmd.input_text_unknown = expanded;
            }
        }
        pending_.clear();
    }

    // Words that may stand in front of a command. They are dropped while the command has no words
    // yet, so "then rm x" and "! rm x" are both stored as rm.
    static bool is_keyword(std::string_view t) {
        return t == "if" || t == "then" || t == "else" || t == "elif" || t == "fi" || t == "do" || t == "done" ||
               t == "while" || t == "until" || t == "!";
    }

    void read_command(int pipe_from) {
        Command cmd;
        // Taken and reset in one step, so that only the command directly after "||" carries the
        // mark.
        cmd.after_or = std::exchange(shared_.after_or, false);
        cmd.piped_from = pipe_from;
        cmd.piped_or_background = pipe_from >= 0;
        // A name still pending here means that the function's body is this single command, with no
        // group around it; otherwise the command belongs to the function of the open groups.
        cmd.function = shared_.pending_function.empty() ? current_function() : std::exchange(shared_.pending_function, {});
        std::vector<PendingDocument> documents;
        // In "for f in a b; do rm $f; done" the words "in a b" are still read, so that
        // substitutions in them are found, but they are not stored. f loses its value, so the
        // argument of rm is unknown.
        bool loop_header = false;  // "for NAME in …": words that are not run
        while (ok()) {
            skip_blanks();
            if (p_ >= s_.size()) break;
            char c = s_[p_];
            char next = p_ + 1 < s_.size() ? s_[p_ + 1] : '\0';
            if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && next != '>')) break;
            if (c == '#') {
                skip_comment();
                break;
            }
            if (c == '(') {
                // "name ( )": a function definition whose body follows.
                if (cmd.words.size() == 1 && cmd.redirects.empty() && !cmd.words[0].unknown) {
                    ++p_;
                    skip_blanks();
                    if (p_ < s_.size() && s_[p_] == ')') {
                        ++p_;
                        shared_.pending_function = cmd.words[0].text;
                        return;
                    }
                }
                fail();
                return;
            }
            std::size_t q = p_;
            while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
            if (q == p_ && c == '&') q = p_;  // "&>" / "&>>"
            char op = q < s_.size() ? s_[q] : '\0';
            // Digits count as a descriptor only when they touch the operator: "2>x" is a redirect,
            // while in "2 >x" the 2 is a word. "<(" and ">(" with no digits in front are process
            // substitutions and belong to read_word.
            bool is_redirect = (c == '&' && next == '>') ||
                               ((op == '<' || op == '>') && !(q == p_ && q + 1 < s_.size() && s_[q + 1] == '('));
            if (is_redirect) {
                read_redirect(cmd, q, documents);
                continue;
            }
            // NAME=value is an assignment only before the first word. In "env A=1 rm" the same
            // text is an argument of env and is kept among the words.
            if (cmd.words.empty() && !loop_header) {
                if (std::size_t name_end = assignment_name_end()) {
                    std::string name(s_.substr(p_, name_end - p_));
                    read_assignment(name_end);
                    // Reads back what read_assignment left: an erased name is recorded as an
                    // unknown word, any other with its literal value.
                    auto value = shared_.variables.find(name);
                    cmd.assignments.push_back({name, value == shared_.variables.end() ? Word{{}, true, false}
                                                                                      : Word{value->second}});
                    continue;
                }
            }
            std::vector<Word> words = read_word(false);
            for (Word& w : words) {
                if (loop_header) continue;
                if (cmd.words.empty() && !w.unknown) {
                    if (is_keyword(w.text)) continue;
                    if (w.text == "case") {
                        fail();
                        return;
                    }
                    if (w.text == "for" || w.text == "select") {
                        loop_header = true;
                        skip_blanks();
                        std::size_t start = p_;
                        while (p_ < s_.size() && is_name_char(s_[p_])) ++p_;
                        shared_.variables.erase(std::string(s_.substr(start, p_ - start)));
                        continue;
                    }
                    if (w.text == "function") {
                        skip_blanks();
                        std::vector<Word> name = read_word(true);
                        if (name.empty()) {
                            fail();
                            return;
                        }
                        skip_blanks();
                        if (p_ + 1 < s_.size() && s_[p_] == '(') {
                            ++p_;
                            skip_blanks();
                            if (p_ >= s_.size() || s_[p_] != ')') {
                                fail();
                                return;
                            }
                            ++p_;
                        }
                        // The command read so far is dropped and the name waits for the "{", "("
                        // or command that follows.
                        shared_.pending_function = name[0].text;
                        return;
                    }
                }
                cmd.words.push_back(std::move(w));
            }
            // "set -- a b" and "set a b" give the positional parameters; "shift N" drops the first N.
            if (!cmd.words.empty() && cmd.words[0].text == "set" && cmd.words.size() > 1) {
                // Runs again after each added word, so the last pass decides. For "set -- a b" the
                // passes give no parameters, then a, then a and b. "set -e" has nothing after its
                // option and leaves the parameters as they were.
                std::size_t from = 1;
                while (from < cmd.words.size() && cmd.words[from].text != "--" &&
                       (cmd.words[from].text.starts_with("-") || cmd.words[from].text.starts_with("+")))
                    ++from;
                if (from < cmd.words.size() && cmd.words[from].text == "--") ++from;
                if (from < cmd.words.size() || cmd.words[from - 1].text == "--") {
                    std::vector<std::string> params;
                    bool known = true;
                    for (std::size_t i = from; i < cmd.words.size(); ++i) {
                        // One unknown word makes the whole list unknown, since it may stand for
                        // any number of parameters and would shift the ones after it.
                        known = known && !cmd.words[i].unknown;
                        params.push_back(cmd.words[i].text);
                    }
                    shared_.positional = known ? std::optional(std::move(params)) : std::nullopt;
                }
            }
            if (!cmd.words.empty() && cmd.words[0].text == "shift" && shared_.positional) {
                std::size_t n = 1;
                if (cmd.words.size() > 1) n = static_cast<std::size_t>(std::atoi(cmd.words[1].text.c_str()));
                auto& params = *shared_.positional;
                params.erase(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(std::min(n, params.size())));
            }
            // "read NAME": the variable's value now comes from the input.
            if (!cmd.words.empty() && cmd.words[0].text == "read")
                for (std::size_t i = 1; i < cmd.words.size(); ++i) shared_.variables.erase(cmd.words[i].text);
        }
        if (!ok()) return;
        // Keywords, loop headers and plain assignments leave no command behind; assignments have
        // already taken effect in the shared variables. A redirect without a program is kept,
        // because "> file" by itself empties the file.
        if (cmd.words.empty() && cmd.redirects.empty() && documents.empty() && !cmd.input_text) return;
        if (shared_.line.commands.size() >= kMaxCommands) {
            fail();
            return;
        }
        for (PendingDocument& doc : documents) {
            // The index is known only now: substitutions in the words may have added commands
            // while this one was being read.
            doc.command = shared_.line.commands.size();
            pending_.push_back(std::move(doc));
        }
        shared_.line.commands.push_back(std::move(cmd));
    }
};

}  // namespace

Line read_line(std::string_view text) {
    Shared shared;
    Reader reader(text, shared);
    reader.read_list(0);
    // Catches what stays open at the end of the text: a "{" without its "}", or "name()" without a
    // body. When `understood` is false the commands gathered so far may be incomplete, so callers
    // have to test it before relying on the list.
    if (!shared.groups.empty() || !shared.pending_function.empty()) shared.line.understood = false;
    return std::move(shared.line);
}

}  // namespace shell_rules::reading
