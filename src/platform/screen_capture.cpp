#include "platform/screen_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace platform {

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view dirs = path;
    for (;;) {
        std::size_t end = dirs.find(':');
        std::string_view dir = dirs.substr(0, end);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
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
