#include "platform/clipboard_reader.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"
#include "util/guarded.hpp"
#include "util/read_file.hpp"

namespace platform {

namespace {

class HeadlessReader : public ClipboardReader {
public:
    util::Result<std::string> read_text() override {
        // This tests whether a text was ever written, so a written empty string is returned and
        // the file is not consulted.
        if (auto text = headless_clipboard_text()) return *text;
        if (const char* file = std::getenv("VEXALO_CLIPBOARD_FILE"); file != nullptr && *file != '\0') {
            if (auto text = util::read_file(file)) return std::move(*text);
        }
        return util::err("剪贴板中没有文本内容");
    }
};

// The installed reader; none: the headless one.
util::Guarded<std::shared_ptr<ClipboardReader>>& registry() {
    static util::Guarded<std::shared_ptr<ClipboardReader>> r;
    return r;
}

}  // namespace

void set_clipboard_reader(std::shared_ptr<ClipboardReader> reader) {
    *registry().lock() = std::move(reader);
}

util::Result<std::shared_ptr<ClipboardReader>> open_clipboard_reader() {
    // The pointer is copied under the lock, so the caller's reader survives a later replacement.
    if (auto installed = *registry().lock()) return installed;
    return std::shared_ptr<ClipboardReader>(std::make_shared<HeadlessReader>());
}

}  // namespace platform
