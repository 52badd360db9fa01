#include "platform/screen_capture.hpp"

#include <unistd.h>

#include <cstdlib>

namespace platform {

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        std::string_view dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

ProgramStart screenshot_command(Os os, const std::filesystem::path& image) {
    const std::string target = image.string();
    if (os == Os::Linux) {
        if (find_program_on_path("screencapture")) return {"screencapture", {"-x", target}, std::nullopt};
        if (find_program_on_path("gnome-screenshot")) return {"gnome-screenshot", {"-f", target}, std::nullopt};
        if (find_program_on_path("grim")) return {"grim", {target}, std::nullopt};
        if (find_program_on_path("import")) return {"import", {"-window", "root", target}, std::nullopt};
    }
    return {"screencapture", {"-x", target}, std::nullopt};
}

OcrCommand ocr_command(Os os, const std::filesystem::path& script, const std::filesystem::path& image) {
    if (os == Os::Linux && !find_program_on_path("swift") && find_program_on_path("tesseract"))
        return {{"tesseract", {image.string(), "stdout"}, std::nullopt}, false};
    return {{"swift", {script.string(), image.string()}, std::nullopt}, true};
}

}  // namespace platform
