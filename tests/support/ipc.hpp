#pragma once
// Calling commands from C++ tests: the same road as the page (the real table unless a test gives its
// own), with a recording event sink.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/events.hpp"

namespace testing_rig {

struct RecordedEvent {
    std::string name;
    app::Json payload;      // parsed
    std::string raw;        // as emitted
    std::uint64_t channel = 0;  // non-zero for channel messages
};

// Records every event and channel message, in order. Installed for the lifetime of the object.
class RecordingSink : public app::EventSink, public std::enable_shared_from_this<RecordingSink> {
public:
    static std::shared_ptr<RecordingSink> install();
    ~RecordingSink() override = default;

    void event(std::string_view name, const std::string& payload_json) override;
    void channel(std::uint64_t id, const std::string& message_json) override;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& name) const;
    // Waits until an event with this name has arrived (or the time runs out).
    bool wait_for(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

struct CallResult {
    bool resolved = false;
    std::string body;   // reply body or rejection text
    app::Json reply;    // parsed body when resolved
    bool ok() const { return resolved && reply.value("ok", false); }
    const app::Json& data() const { return reply["data"]; }
    std::string error() const { return reply["error"].is_string() ? reply["error"].get<std::string>() : ""; }
};

// Runs one call and waits for its answer (async commands included).
CallResult call(const std::string& name, const app::Json& args = app::Json::object(),
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
CallResult call_on(const app::CommandTable& table, const std::string& name,
                   const app::Json& args = app::Json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A stored JSON-lines file (a session's messages.jsonl) read back as records, one per non-empty
// line; none when the file does not exist.
std::vector<app::Json> read_json_lines(const std::filesystem::path& path);

}  // namespace testing_rig
