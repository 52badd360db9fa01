/*
 * Runs commands from the program's table and records the events they emit, for tests and benches.
 * A call is submitted with a callback that fulfils a promise, and the caller waits on the matching
 * future until the answer or the timeout. The recording sink has to be installed before the events
 * of interest are emitted; it stores events and channel messages in one list under a mutex and
 * wakes waiting tests through a condition variable.
 */
#include "program/command_table.hpp"
#include "support/ipc.hpp"

#include <condition_variable>
#include <future>
#include <fstream>

namespace testing_rig {

std::shared_ptr<RecordingSink> RecordingSink::install() {
    auto sink = std::make_shared<RecordingSink>();
    app::set_event_sink(sink);
    return sink;
}

void RecordingSink::event(std::string_view name, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    // Parsing without exceptions turns malformed JSON into a discarded value; the raw text is kept
    // beside it.
    events_.push_back({std::string(name), app::Json::parse(payload_json, nullptr, false), payload_json, 0});
    cv_.notify_all();
}

void RecordingSink::channel(std::uint64_t id, const std::string& message_json) {
    std::lock_guard lock(mutex_);
    events_.push_back({"", app::Json::parse(message_json, nullptr, false), message_json, id});
    cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingSink::events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Events recorded before the call count too, so a test that starts waiting late returns at once.
bool RecordingSink::wait_for(const std::string& name, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (e.name == name) return true;
        return false;
    });
}

CallResult call_on(const app::CommandTable& table, const std::string& name, const app::Json& args,
                   std::chrono::milliseconds timeout) {
    // Shared with the callback, so an answer that arrives after the timeout still finds a live
    // promise.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    app::submit(table, app::Call{name, args, false, [promise](app::Answer a) { promise->set_value(std::move(a)); }});
    CallResult r;
    if (future.wait_for(timeout) != std::future_status::ready) {
        r.body = "测试等待应答超时";
        return r;
    }
    app::Answer a = future.get();
    r.resolved = a.resolved;
    r.body = a.body;
    if (a.resolved) r.reply = app::Json::parse(a.body, nullptr, false);
    return r;
}

CallResult call(const std::string& name, const app::Json& args, std::chrono::milliseconds timeout) {
    return call_on(program::command_table(), name, args, timeout);
}

std::vector<app::Json> read_json_lines(const std::filesystem::path& path) {
    std::vector<app::Json> out;
    // Read here rather than through the rig's read_file: the benches link this file without the rig.
    std::ifstream in(path, std::ios::binary);
    // Unlike in the sink, a malformed line throws here; empty lines are skipped.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(app::Json::parse(line));
    return out;
}

}  // namespace testing_rig
