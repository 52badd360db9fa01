// The program's entry: everything happens in shell::run.
#include "shell/run.hpp"

int main(int argc, char** argv) {
    return shell::run(argc, argv);
}
