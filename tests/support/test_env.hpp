#pragma once
// The test rig: every test runs with $HOME at a fresh temporary folder (state lives under
// $HOME/.vexalo), with the program's environment variables cleared.
#include <filesystem>
#include <string>

namespace testing_rig {

// The current test's home folder.
std::filesystem::path home();
// $HOME/.vexalo
std::filesystem::path vexalo_root();

// Reads/writes a whole file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Folder of the built executables (build/bin) and of the sources.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

// Starts the program log once per process (a second start ends the process). Its files are in the
// home of the test that started it.
void start_logging_once();

// Runs a shell command line, capturing stdout and stderr; returns the exit status.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProcessResult run_process(const std::string& command_line, const std::string& stdin_text = {});

// Why commands cannot be confined on this machine, for the failure message of tests that need the
// confinement: bubblewrap missing, or the kernel refusing it a namespace (a plain chroot, or user
// namespaces switched off), with bubblewrap's own words.
std::string why_no_confinement();

}  // namespace testing_rig
