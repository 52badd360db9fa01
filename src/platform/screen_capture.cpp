#include "platform/screen_capture.hpp"

#include "platform/programs.hpp"

namespace platform {

ProgramStart screenshot_command(Os os, const std::filesystem::path& image) {
    const std::string target = image.string();
    if (os == Os::Linux) {
        if (find_program("screencapture")) return {"screencapture", {"-x", target}, std::nullopt};
        if (find_program("gnome-screenshot")) return {"gnome-screenshot", {"-f", target}, std::nullopt};
        if (find_program("grim")) return {"grim", {target}, std::nullopt};
        if (find_program("import")) return {"import", {"-window", "root", target}, std::nullopt};
    }
    return {"screencapture", {"-x", target}, std::nullopt};
}

OcrCommand ocr_command(Os os, const std::filesystem::path& script, const std::filesystem::path& image) {
    if (os == Os::Linux && !find_program("swift") && find_program("tesseract"))
        return {{"tesseract", {image.string(), "stdout"}, std::nullopt}, false};
    return {{"swift", {script.string(), image.string()}, std::nullopt}, true};
}

}  // namespace platform
