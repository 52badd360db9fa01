#pragma once
// IPC command dispatch: the command table and the routine that serves one call.
//
// A sync row runs to completion on the thread that calls `dispatch`; an async row is moved into a
// task of the async runtime before any argument is read, so its argument errors arrive later as a
// rejection of an accepted call. Every handler answers with an ApiResponse; calls are rejected only
// here (unknown name, unreadable argument, unserialisable answer). A handler that throws is answered
// with an error envelope (kHandlerThrewText and the exception's message) and reported; the worker
// and the process go on.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/args.hpp"
#include "app/envelope.hpp"

namespace app {

enum class Runs { Sync, Async };

using Handler = std::function<ApiResponse(const Args&)>;

struct CommandRow {
    std::string name;
    Runs runs = Runs::Sync;
    std::vector<ArgSpec> args;
    Handler handler;
};

// How a call is answered: exactly once, resolved with the reply body or rejected with a text.
struct Answer {
    bool resolved = false;
    std::string body;  // the reply body when resolved, else the rejection text
};
using AnswerFn = std::function<void(Answer)>;

// One call as the shell delivers it.
struct Call {
    std::string name;
    Json payload;            // normally an object; anything else behaves as an object without keys
    bool raw_bytes = false;  // a raw-bytes payload: every argument read fails
    AnswerFn answer;
};

class CommandTable {
public:
    void add(CommandRow row);
    void add_sync(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add({std::move(name), Runs::Sync, std::move(args), std::move(handler)});
    }
    void add_async(std::string name, std::vector<ArgSpec> args, Handler handler) {
        add({std::move(name), Runs::Async, std::move(args), std::move(handler)});
    }
    // Whole-byte, case-sensitive lookup; nullptr when the name is not a command.
    const CommandRow* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return rows_.size(); }

private:
    std::unordered_map<std::string_view, std::unique_ptr<CommandRow>> rows_;
};

// Serves one call from `table`. Returns false, without answering, when the name is unknown; the
// caller (the shell layer) then rejects the call. `submit` below does that for you.
bool dispatch(const CommandTable& table, Call call);

// Hands the call to a dispatch worker thread, which routes it through `table` and rejects an
// unknown name with `not_found_text`. Never blocks the caller.
void submit(const CommandTable& table, Call call);

// The start of the error of a call whose handler threw; the exception's message follows.
inline constexpr std::string_view kHandlerThrewText = "命令执行时发生内部错误: ";

// Where a thrown handler is reported (the program sends it to the log); standard error until set.
using HandlerFailureReport = std::function<void(const std::string& text)>;
void set_handler_failure_report(HandlerFailureReport report);

// Rejection texts of the shell layer.
std::string not_found_text(std::string_view name);

}  // namespace app
