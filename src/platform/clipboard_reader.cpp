#include "platform/clipboard_reader.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"
#include "util/read_file.hpp"

namespace platform {

namespace {

class HeadlessReader : public ClipboardReader {
public:
    util::Result<std::string> read_text() override {
        if (auto text = headless_clipboard_text()) return *text;
        if (const char* file = std::getenv("VEXALO_CLIPBOARD_FILE"); file != nullptr && *file != '\0') {
            if (auto text = util::read_file(file)) return std::move(*text);
        }
        return util::err("剪贴板中没有文本内容");
    }
};

struct ReaderRegistry {
    std::mutex mutex;
    std::shared_ptr<ClipboardReader> installed;
};

ReaderRegistry& registry() {
    static ReaderRegistry r;
    return r;
}

}  // namespace

void set_clipboard_reader(std::shared_ptr<ClipboardReader> reader) {
    std::lock_guard lock(registry().mutex);
    registry().installed = std::move(reader);
}

util::Result<std::shared_ptr<ClipboardReader>> open_clipboard_reader() {
    std::lock_guard lock(registry().mutex);
    if (registry().installed) return registry().installed;
    return std::shared_ptr<ClipboardReader>(std::make_shared<HeadlessReader>());
}

}  // namespace platform
