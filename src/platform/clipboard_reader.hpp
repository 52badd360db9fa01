#pragma once
// Reading the text clipboard. The window's shell installs a reader beside its clipboard writer;
// without one (the command-line driver, tests) the headless stand-in answers: the text last
// written in this process, else the content of the file named by VEXALO_CLIPBOARD_FILE.
#include <memory>
#include <string>

#include "util/result.hpp"

namespace platform {

class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;
    // The plain text; an error when the clipboard holds no text.
    virtual util::Result<std::string> read_text() = 0;
};

void set_clipboard_reader(std::shared_ptr<ClipboardReader> reader);
util::Result<std::shared_ptr<ClipboardReader>> open_clipboard_reader();

}  // namespace platform
