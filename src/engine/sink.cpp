/*
 * Passes a turn's events on to the app's event channel or keeps them in memory as JSON text,
 * accepting each payload as a tree or as ready text.
 */
#include "engine/sink.hpp"

#include "app/events.hpp"

namespace engine {

void TurnSink::event_text(std::string_view name, std::string payload_json) {
    // Parsing throws on malformed text, so the payload must be complete JSON.
    event(name, app::OrderedJson::parse(payload_json));
}

void PageSink::event(std::string_view name, const app::OrderedJson& payload) {
    app::emit(name, payload);
}

void PageSink::event_text(std::string_view name, std::string payload_json) {
    app::emit_raw(name, payload_json);
}

TurnSink& page_sink() {
    // Created on first use and shared by all callers; it holds no state.
    static PageSink sink;
    return sink;
}

void CollectingSink::event(std::string_view name, const app::OrderedJson& payload) {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 is replaced, as on the way to the page.
    events_.push_back(
        {std::string(name), payload.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace)});
}

void CollectingSink::event_text(std::string_view name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload_json)});
}

std::vector<TurnEvent> CollectingSink::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while more events arrive.
    return events_;
}

}  // namespace engine
