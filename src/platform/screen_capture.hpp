#pragma once
// The programs behind screenshots and their text recognition. On macOS these are `screencapture`
// and `swift` with the recognition script. On Linux the first of these found (see `find_program`) captures:
// `screencapture` (a stand-in of that name), `gnome-screenshot`, `grim`, ImageMagick's `import`;
// text recognition uses `swift` when present, else `tesseract`. When none exists the macOS program
// is named anyway, so the caller reports that it cannot be started.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace platform {

ProgramStart screenshot_command(Os os, const std::filesystem::path& image);

struct OcrCommand {
    ProgramStart start;
    bool needs_script = true;  // the Swift recognition script is its first argument
};
// `script` is where the recognition script will be written when the command needs it.
OcrCommand ocr_command(Os os, const std::filesystem::path& script, const std::filesystem::path& image);

}  // namespace platform
