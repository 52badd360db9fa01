#pragma once
// The screen as a PNG image, and the programs behind its text recognition.
//
// On Linux the X server's root window is read directly (Xlib) and encoded here: no capture program
// runs, so none can read a configuration of the user's (a command could have written one) or take
// a format hint from a file name. On macOS `screencapture` captures. A stand-in named
// `screencapture` in the test folder (see `find_program`) takes the place of either.
// Text recognition uses `swift` with the recognition script when present, else `tesseract`; when
// none exists the macOS program is named anyway, so the caller reports that it cannot be started.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace platform {

// The capture program that writes the PNG to `image`, a desktop helper; nothing when the capture is
// done here (`capture_root_window`).
std::optional<ProgramStart> screenshot_command(Os os, const std::filesystem::path& image);

// The whole screen of the display named by DISPLAY, as PNG, into the new file `image` (made with
// O_EXCL, never through a link). A clear error without a display.
util::Status capture_root_window(const std::filesystem::path& image);

// The PNG form of 8-bit RGB rows (`rgb` holds width × height × 3 bytes).
std::string encode_png(const std::string& rgb, unsigned width, unsigned height);

struct OcrCommand {
    ProgramStart start;
    bool needs_script = true;  // the Swift recognition script is its first argument
};
// `script` is where the recognition script will be written when the command needs it.
OcrCommand ocr_command(Os os, const std::filesystem::path& script, const std::filesystem::path& image);

}  // namespace platform
