#pragma once
// Where a turn's "chat-stream-" events go. The page's broadcast is one sink; a caller without a
// window (the scheduler, the relay, a test) collects them. A sink receives the events in the order
// the turn sends them, from the turn's thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"

namespace engine {

class TurnSink {
  public:
    virtual ~TurnSink() = default;
    virtual void event(std::string_view name, const app::OrderedJson& payload) = 0;
    // An event whose payload is already written as compact JSON (valid UTF-8), as `event` would
    // write it: the streamed pieces take this way, without a tree built and written per piece. A
    // sink that needs the tree reads it back.
    virtual void event_text(std::string_view name, std::string payload_json);
};

// Every event to the installed app event sink: the window, the driver's output or a test's recorder.
class PageSink final : public TurnSink {
  public:
    void event(std::string_view name, const app::OrderedJson& payload) override;
    void event_text(std::string_view name, std::string payload_json) override;
};
// The one page sink, for events sent to the page outside a turn's own sink.
TurnSink& page_sink();

struct TurnEvent {
    std::string name;
    std::string payload;  // compact JSON, as the page would receive it
};

// Keeps every event, for a caller that reads them after (or while) the turn runs.
class CollectingSink final : public TurnSink {
  public:
    void event(std::string_view name, const app::OrderedJson& payload) override;
    void event_text(std::string_view name, std::string payload_json) override;
    std::vector<TurnEvent> events() const;

  private:
    // Guards events_.
    mutable std::mutex mutex_;
    std::vector<TurnEvent> events_;
};

}  // namespace engine
