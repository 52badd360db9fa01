#pragma once
// Events and channel messages from the back end to the page. Any thread may emit; the installed sink
// (the window's outbox, the driver's stdout, or a test's recorder) delivers them in emission order.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/json.hpp"

namespace app {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void event(std::string_view name, const std::string& payload_json) = 0;
    virtual void channel(std::uint64_t channel_id, const std::string& message_json) = 0;
};

// Installs the sink (nullptr: events are dropped). Returns the previous one.
std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink);

// Broadcasts an event to every listener of the page; the payload is written compactly.
void emit(std::string_view name, const OrderedJson& payload);
void emit_raw(std::string_view name, const std::string& payload_json);
void send_channel(std::uint64_t channel_id, const OrderedJson& message);

// Restart requests from commands (the full reset); the shell acts on it when its loop ends.
void request_restart();
// The same, and the page's own browser storage (local and session storage, IndexedDB, caches) is
// cleared before the process goes, so the next start is a first start.
void request_fresh_restart();
bool restart_requested();
bool fresh_restart_requested();
// Called (on the requesting thread) after each restart request, with whether the page's storage is
// to be cleared; the window shell uses it to end its loop. Returns the previous handler.
std::function<void(bool)> set_restart_handler(std::function<void(bool)> handler);

}  // namespace app
