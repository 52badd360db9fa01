#pragma once
// A reading of a shell command line the way a POSIX shell would take it apart, for the danger
// test: words with their quotes, escapes and ANSI-C strings ($'…') resolved, every simple command
// of the line (also those inside subshells, groups, function bodies, "$(…)", backquotes and
// process substitutions), the pipes between them, their redirects and here-documents. Nothing is
// run: an expansion whose value the text does not give is marked as unknown. A line the reader
// cannot follow (an open quote or substitution, a here-document without its end, a stray ")")
// comes back as not understood, which the danger test treats as needing the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell_rules::reading {

struct Word {
    // The value: quotes and escapes removed; "~", "$HOME" and "${HOME}" read as "~" (and "~name"
    // kept); variables assigned a literal earlier on the line put in; unknown expansions empty.
    std::string text;
    bool unknown = false;  // holds an expansion whose value the line does not give
    bool glob = false;     // holds an unquoted "*", "?" or "["
};

struct Redirect {
    std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", "<", ">&", "<&" (file descriptor dropped)
    Word target;
};

struct Command {
    std::vector<Word> words;  // assignments before the program are not among them
    std::vector<std::pair<std::string, Word>> assignments;  // those assignments: name (as written) and value
    std::vector<Redirect> redirects;
    std::optional<std::string> input_text;  // a here-document's body or a here-string
    bool input_text_unknown = false;        // it holds expansions
    int piped_from = -1;                    // the command whose output this one reads
    bool piped_or_background = false;       // part of a pipeline or followed by "&"
    bool after_or = false;                  // runs only when the command before it failed ("a || b")
    std::string function;                   // the function whose body holds it
};

struct Line {
    std::vector<Command> commands;
    bool understood = true;
};

Line read_line(std::string_view text);

}  // namespace shell_rules::reading
