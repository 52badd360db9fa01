#include "engine/sink.hpp"

#include "app/events.hpp"

namespace engine {

void PageSink::event(std::string_view name, const app::OrderedJson& payload) {
    app::emit(name, payload);
}

TurnSink& page_sink() {
    static PageSink sink;
    return sink;
}

void CollectingSink::event(std::string_view name, const app::OrderedJson& payload) {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 is replaced, as on the way to the page.
    events_.push_back(
        {std::string(name), payload.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace)});
}

std::vector<TurnEvent> CollectingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace engine
