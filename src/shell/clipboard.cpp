/*
 * Lets worker threads use the GTK clipboard by posting the work to the main loop and waiting on a
 * future for a limited time. The promise is shared between the waiting caller and the posted work,
 * so an answer that arrives after the caller gave up still has a valid place to go. One object
 * serves as both writer and reader.
 */
#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/clipboard_reader.hpp"
#include "platform/platform.hpp"
#include "shell/outbox.hpp"

namespace shell {

namespace {

// A clipboard owner that is slow to answer (or gone) must not hold a command forever.
constexpr auto kAccessLimit = std::chrono::seconds(5);

// A running main loop owns its context, so this holds on the thread that runs the default loop.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

class DesktopClipboard final : public platform::Clipboard, public platform::ClipboardReader {
  public:
    util::Status write_text(const std::string& text) override {
        if (on_main_thread()) return set_now(text);
        auto done = std::make_shared<std::promise<util::Status>>();
        auto answer = done->get_future();
        // The text is captured by value because the caller may have timed out before this runs. A
        // write reported as unanswered can therefore still take effect later.
        post_main([done, text] { done->set_value(set_now(text)); });
        if (answer.wait_for(kAccessLimit) != std::future_status::ready)
            return util::err("剪贴板无响应");
        return answer.get();
    }

    util::Result<std::string> read_text() override {
        // Waiting here would block the very loop that has to deliver GTK's answer.
        if (on_main_thread()) return util::err("剪贴板不能在界面线程上同步读取");
        auto done = std::make_shared<std::promise<util::Result<std::string>>>();
        auto answer = done->get_future();
        post_main([done] {
            // The holder is kept alive by the callback's own reference until GTK answers.
            auto* holder = new std::shared_ptr<std::promise<util::Result<std::string>>>(done);
            gtk_clipboard_request_text(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    // Takes the holder back from the raw pointer, so it is freed whether or not
                    // there was text.
                    std::unique_ptr<std::shared_ptr<std::promise<util::Result<std::string>>>> p(
                        static_cast<std::shared_ptr<std::promise<util::Result<std::string>>>*>(data));
                    if (text == nullptr)
                        (*p)->set_value(util::err("剪贴板中没有文本内容"));
                    else
                        (*p)->set_value(std::string(text));
                },
                holder);
        });
        if (answer.wait_for(kAccessLimit) != std::future_status::ready)
            return util::err("剪贴板无响应");
        return answer.get();
    }

  private:
    static util::Status set_now(const std::string& text) {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (board == nullptr) return util::err("无法打开系统剪贴板");
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        // Lets a clipboard manager keep the text after the program ends.
        gtk_clipboard_set_can_store(board, nullptr, 0);
        return {};
    }
};

}  // namespace

void install_gtk_clipboard() {
    auto board = std::make_shared<DesktopClipboard>();
    platform::set_clipboard(board);
    platform::set_clipboard_reader(board);
}

}  // namespace shell
