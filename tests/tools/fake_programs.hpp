#pragma once
// Fake programs for the stand-ins of the desktop programs (screencapture, swift, osascript), in a
// folder on PATH that the program's test folder variable names too (the program takes helpers
// only from system folders otherwise). Both are restored when the object goes.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/programs.hpp"
#include "support/test_env.hpp"

class FakePrograms {
public:
    FakePrograms() : dir_(testing_rig::home() / "fake-bin") {
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        setenv(platform::kTestProgramDirVariable, dir_.c_str(), 1);
    }
    ~FakePrograms() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv(platform::kTestProgramDirVariable);
    }

    // A shell script named `name` with the given body.
    void add(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        testing_rig::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string old_path_;
};
