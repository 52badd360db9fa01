// A table of command lines kept as data for the danger test: "+ " before a dangerous form, "- "
// before a look-alike that must pass, "<NL>" for a line break inside a command; other lines are
// headings and notes.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace form_table {

struct Table {
    std::vector<std::string> dangerous;
    std::vector<std::string> harmless;
};

inline Table load(const std::string& file_name) {
    Table t;
    std::ifstream in(std::string(VEXALO_SOURCE_DIR) + "/tests/shell_rules/" + file_name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != ' ' || (line[0] != '+' && line[0] != '-')) continue;
        std::string command = line.substr(2);
        for (std::size_t at = command.find("<NL>"); at != std::string::npos; at = command.find("<NL>", at + 1))
            command.replace(at, 4, "\n");
        (line[0] == '+' ? t.dangerous : t.harmless).push_back(std::move(command));
    }
    return t;
}

}  // namespace form_table
