/*
 * Forwards events and channel messages to one process-wide sink and records restart requests. An
 * emitter copies the shared sink pointer out of its guard and calls the copy, so a sink replaced
 * meanwhile lives until that call returns. A restart request sets atomic flags, then runs the
 * installed handler on the requesting thread; nothing here clears the flags.
 */
#include "app/events.hpp"

#include <atomic>

#include "util/guarded.hpp"

namespace app {

namespace {

util::Guarded<std::shared_ptr<EventSink>>& sinks() {
    // Built on first use, so a call during another file's static initialisation finds it
    // constructed.
    static util::Guarded<std::shared_ptr<EventSink>> registry;
    return registry;
}

std::shared_ptr<EventSink> current_sink() {
    return sinks().with([](const std::shared_ptr<EventSink>& sink) { return sink; });
}

std::atomic<bool> g_restart{false};
std::atomic<bool> g_fresh_restart{false};

util::Guarded<std::function<void(bool)>>& restart_handler() {
    static util::Guarded<std::function<void(bool)>> registry;
    return registry;
}

void restart_with(bool clear_page_storage) {
    // Stored before g_restart, so a thread that sees the restart flag from this request also sees
    // that storage is to be cleared.
    if (clear_page_storage) g_fresh_restart.store(true);
    g_restart.store(true);
    // Copied out so the handler runs outside the guard and may itself call set_restart_handler.
    std::function<void(bool)> handler =
        restart_handler().with([](const std::function<void(bool)>& installed) { return installed; });
    if (handler) handler(clear_page_storage);
}

}  // namespace

std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink) {
    sinks().with([&](std::shared_ptr<EventSink>& installed) { std::swap(installed, sink); });
    return sink;
}

void emit_raw(std::string_view name, const std::string& payload_json) {
    if (auto sink = current_sink()) sink->event(name, payload_json);
}

void emit(std::string_view name, const OrderedJson& payload) {
    auto sink = current_sink();
    if (!sink) return;
    // Invalid UTF-8 in a payload is replaced rather than dropping the event.
    sink->event(name, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void send_channel(std::uint64_t channel_id, const OrderedJson& message) {
    auto sink = current_sink();
    if (!sink) return;
    sink->channel(channel_id, message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void request_restart() { restart_with(false); }
void request_fresh_restart() { restart_with(true); }

std::function<void(bool)> set_restart_handler(std::function<void(bool)> handler) {
    restart_handler().with([&](std::function<void(bool)>& installed) { std::swap(installed, handler); });
    return handler;
}
bool restart_requested() { return g_restart.load(); }
bool fresh_restart_requested() { return g_fresh_restart.load(); }

}  // namespace app
