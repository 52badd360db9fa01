#pragma once
// Fake programs on PATH for the stand-ins of the desktop programs (screencapture, swift,
// osascript). PATH is restored when the object goes.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/test_env.hpp"

class FakePrograms {
public:
    FakePrograms() : dir_(testing_rig::home() / "fake-bin") {
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    ~FakePrograms() { setenv("PATH", old_path_.c_str(), 1); }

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
