#pragma once
// The one ordered outbox from the back end to the page. Call answers, events and channel messages
// are queued from any thread in the order they happen and flushed to the page once per main-loop
// turn as one script, so a command's stream always reaches the page before its answer.
//
// Events are held while the page is not ready (a new document has not called ready() yet) and then
// delivered in order. Answers are tagged with the document they belong to; an answer for a document
// that has since been replaced is dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "util/guarded.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// Runs `fn` on the GTK main thread at the next turn of its loop (g_idle_add_full; never inline).
void post_main(std::function<void()> fn);

class Outbox {
  public:
    // Main thread: the view to deliver to and the name of the page's delivery function.
    void attach(WebKitWebView* view, std::string deliver_name);

    void answer(std::uint64_t page, std::uint64_t id, bool resolved, const std::string& body);
    void event(std::string_view name, const std::string& payload_json);
    void channel(std::uint64_t channel_id, const std::string& message_json);

    // A new document was committed: later answers of the old one are dropped, events are held.
    void page_started();
    void page_ready();
    std::uint64_t page() const;

  private:
    struct Item {
        std::uint64_t page;  // 0: not tied to a document
        std::string js;
    };
    struct Queue {
        std::vector<Item> items;
        std::vector<Item> held;
        std::uint64_t page = 1;
        bool ready = false;
        bool scheduled = false;
        WebKitWebView* view = nullptr;  // set and used on the main thread
        std::string deliver_name;
    };
    // Queues the item and asks the main loop for a flush unless one is asked for already.
    void push(Queue& queue, Item item);
    void flush();

    util::Guarded<Queue> queue_;
};

// The process's outbox (lives until the process ends).
Outbox& outbox();

// An event sink that feeds the outbox; payloads that are not JSON are dropped.
std::shared_ptr<app::EventSink> outbox_sink();

}  // namespace shell
