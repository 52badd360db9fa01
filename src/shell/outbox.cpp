/*
 * Turns call answers, events and channel messages into small JSON arrays and runs them in the page
 * as one script. Callers on other threads only append to the locked queue; the first item queued
 * posts a flush to the main loop, and the flush takes the whole batch. The leading number of each
 * array tells the page its kind: 0 a resolved answer, 1 a rejected one, 2 an event, 3 a channel
 * message. Events pass through a second list until the page reports ready.
 */
#include "shell/outbox.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "app/json.hpp"
#include "logging/logging.hpp"

namespace shell {

namespace {

// Removing the source after one run makes GLib call free_posted, which deletes the heap copy of
// the function.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

constexpr std::string_view kDeliveryTarget = "vexalo_work_lib::shell::outbox";

// The names of the events among a delivery's items ("[2,\"name\",…"), for the delivery record.
void add_event_name(const std::string& js, std::string& into) {
    // For [2,"turn",{}] the name starts at index 4 and the closing quote is at 8, so four
    // characters are copied. Other kinds fail the prefix test.
    if (js.size() < 5 || js.compare(0, 4, "[2,\"") != 0) return;
    const std::size_t end = js.find('"', 4);
    if (end == std::string::npos) return;
    if (!into.empty()) into += ',';
    into.append(js, 4, end - 4);
}

// Quotes and escapes text as a JSON string. Invalid UTF-8 is replaced instead of making dump
// throw.
std::string json_text(std::string_view text) {
    return app::Json(std::string(text)).dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

// Holds no state, so separate sinks still share the single order of the one outbox.
class Sink : public app::EventSink {
  public:
    void event(std::string_view name, const std::string& payload_json) override {
        // The payload is pasted into the delivery script; one malformed payload must not take the
        // rest of the batch down with it.
        if (!app::Json::accept(payload_json)) {
            logging::error("vexalo_work_lib::shell", "事件载荷不是 JSON，已丢弃", {{"event", name}});
            return;
        }
        outbox().event(name, payload_json);
    }
    void channel(std::uint64_t channel_id, const std::string& message_json) override {
        if (!app::Json::accept(message_json)) {
            logging::error("vexalo_work_lib::shell", "通道消息不是 JSON，已丢弃", {{"channel", channel_id}});
            return;
        }
        outbox().channel(channel_id, message_json);
    }
};

}  // namespace

void post_main(std::function<void()> fn) {
    // Default priority is higher than GLib's usual idle priority, so a delivery does not wait for
    // the loop to run out of other work.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

Outbox& outbox() {
    static Outbox* box = new Outbox();  // outlives every thread that may still answer at exit
    return *box;
}

std::shared_ptr<app::EventSink> outbox_sink() {
    return std::make_shared<Sink>();
}

void Outbox::attach(WebKitWebView* view, std::string deliver_name) {
    auto q = queue_.lock();
    q->view = view;
    q->deliver_name = std::move(deliver_name);
    // Items queued before there was a view had their flush return early, so a new one is requested
    // here.
    if (!q->items.empty() && !q->scheduled) {
        q->scheduled = true;
        post_main([this] { flush(); });
    }
}

void Outbox::answer(std::uint64_t page, std::uint64_t id, bool resolved, const std::string& body) {
    // A resolved body is pasted in as it stands and must already be JSON; a rejected one is plain
    // text and gets quoted. answer(1, 7, false, "no") queues [1,7,"no"] tagged with page 1.
    std::string js = resolved ? "[0," + std::to_string(id) + "," + body + "]"
                              : "[1," + std::to_string(id) + "," + json_text(body) + "]";
    push(*queue_.lock(), {page, std::move(js)});
}

void Outbox::event(std::string_view name, const std::string& payload_json) {
    Item item{0, "[2," + json_text(name) + "," + payload_json + "]"};
    auto q = queue_.lock();
    if (!q->ready) {
        q->held.push_back(std::move(item));
        return;
    }
    push(*q, std::move(item));
}

void Outbox::channel(std::uint64_t channel_id, const std::string& message_json) {
    push(*queue_.lock(), {0, "[3," + std::to_string(channel_id) + "," + message_json + "]"});
}

void Outbox::page_started() {
    // Raising the number makes flush skip answers tagged with the earlier document, even those
    // already queued.
    auto q = queue_.lock();
    ++q->page;
    q->ready = false;
}

void Outbox::page_ready() {
    auto q = queue_.lock();
    if (q->ready) return;
    q->ready = true;
    std::vector<Item> held;
    held.swap(q->held);
    // The lock is held throughout, so an event arriving meanwhile lands behind the held ones.
    for (Item& item : held) push(*q, std::move(item));
}

std::uint64_t Outbox::page() const {
    return queue_.lock()->page;
}

// The caller holds the queue lock. That is safe with post_main because it never runs flush inline,
// which would lock again.
void Outbox::push(Queue& queue, Item item) {
    queue.items.push_back(std::move(item));
    if (queue.scheduled) return;
    queue.scheduled = true;
    post_main([this] { flush(); });
}

void Outbox::flush() {
    std::vector<Item> items;
    std::uint64_t page;
    WebKitWebView* view;
    std::string script;
    {
        auto q = queue_.lock();
        // Cleared under the same lock that takes the items, so anything pushed afterwards posts
        // its own flush.
        q->scheduled = false;
        view = q->view;
        if (view == nullptr) return;  // kept until the view is attached
        items.swap(q->items);
        page = q->page;
        script = "(window['" + q->deliver_name + "']||function(){})([";
    }
    bool first = true;
    for (const Item& item : items) {
        // With the current page at 2, an answer tagged 1 is skipped, while items tagged 0 always
        // pass.
        if (item.page != 0 && item.page != page) continue;
        if (!first) script += ',';
        script += item.js;
        first = false;
    }
    if (first) return;
    script += "])";
    // The turn benchmark times the window's side of a delivery by this record (debug only).
    const bool recorded = logging::enabled(logging::Level::Debug, kDeliveryTarget);
    const auto began = recorded ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    // Runs after the lock is released, so other threads can go on queueing while WebKit takes the
    // script.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    if (recorded) {
        std::string names;
        for (const Item& item : items) add_event_name(item.js, names);
        const auto took = std::chrono::steady_clock::now() - began;
        logging::debug(kDeliveryTarget, "已送往页面",
                       {{"items", items.size()},
                        {"events", names},
                        {"bytes", script.size()},
                        {"evaluate_us", std::chrono::duration_cast<std::chrono::microseconds>(took).count()}});
    }
}

}  // namespace shell
