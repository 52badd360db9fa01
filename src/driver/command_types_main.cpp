// vexalo-command-types: prints the page's types of the command table (web/src/bridge/command_types.ts).
//
//   vexalo-command-types              print the file
//   vexalo-command-types --check F    exit 1, naming the way to rewrite it, when F differs
//   vexalo-command-types --write F    rewrite F when it differs
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "program/command_types.hpp"

int main(int argc, char** argv) {
    app::CommandTable table;
    commands::register_all(table);
    const std::string text = program::command_types_text(table);
    if (argc == 1) {
        std::cout << text;
        return 0;
    }
    if (argc != 3 || (std::strcmp(argv[1], "--check") != 0 && std::strcmp(argv[1], "--write") != 0)) {
        std::fprintf(stderr, "usage: vexalo-command-types [--check FILE | --write FILE]\n");
        return 2;
    }
    std::string current;
    if (std::ifstream in(argv[2], std::ios::binary); in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        current = buf.str();
    }
    if (current == text) return 0;
    if (std::strcmp(argv[1], "--check") == 0) {
        std::fprintf(stderr,
                     "%s is stale: the command table declares other types.\n"
                     "Write it again with `cmake --build build --target command_types` and commit it.\n",
                     argv[2]);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
