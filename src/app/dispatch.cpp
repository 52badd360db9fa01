#include "app/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/runtime.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"

namespace app {

namespace {

util::Guarded<HandlerFailureReport>& report_fn() {
    static util::Guarded<HandlerFailureReport> fn;
    return fn;
}

void report_handler_failure(const std::string& name, const std::string& what) {
    HandlerFailureReport fn = *report_fn().lock();
    const std::string text = "命令 " + name + " 执行时抛出异常: " + what;
    if (fn) {
        fn(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// Reads the row's arguments, runs the handler and writes the reply. Shared by both kinds of row; an
// async row runs it inside its task.
Answer read_and_run(const CommandRow& row, const Call& call) {
    Args args;
    static const Json kNoKeys = Json::object();
    for (const ArgSpec& spec : row.args) {
        util::Result<std::any> value = [&]() -> util::Result<std::any> {
            if (call.raw_bytes && spec.type != ArgType::AppHandle) {
                return util::err("命令 " + row.name + " 的参数 " + spec.key + " 无效: 参数载荷为原始字节，无法读取");
            }
            return read_arg(spec, call.raw_bytes ? kNoKeys : call.payload, row.name);
        }();
        if (!value.ok()) return Answer{false, value.error()};
        args.push(std::move(value).value());
    }
    util::Result<std::string> body = reply_body(row.handler(args));
    if (!body.ok()) return Answer{false, body.error()};
    return Answer{true, std::move(body).value()};
}

// A handler that throws must not take the process down with it: the call is answered with an
// error envelope naming the exception, the log records it, and the worker goes on.
Answer run_routine(const CommandRow& row, const Call& call) {
    std::string what;
    try {
        return read_and_run(row, call);
    } catch (const std::exception& e) {
        what = util::utf8_lossy(e.what());
    } catch (...) {
        what = "未知异常";
    }
    report_handler_failure(row.name, what);
    util::Result<std::string> body = reply_body(ApiResponse::error_text(std::string(kHandlerThrewText) + what));
    if (!body.ok()) return Answer{false, body.error()};
    return Answer{true, std::move(body).value()};
}

// Serves the call and answers it. The answer goes out last, once the call's payload and arguments
// are released, so a caller that sends its next call at once finds this worker already free.
void serve(const CommandRow& row, Call call) {
    AnswerFn answer = std::move(call.answer);
    Answer out = run_routine(row, call);
    { Call spent = std::move(call); }
    answer(std::move(out));
}

}  // namespace

void set_handler_failure_report(HandlerFailureReport report) {
    *report_fn().lock() = std::move(report);
}

void CommandTable::add(CommandRow row) {
    // Two rows of one name are a wiring mistake; stop at start-up rather than serve either.
    if (rows_.count(row.name) != 0) {
        std::fprintf(stderr, "命令表中命令重复注册: %s\n", row.name.c_str());
        std::abort();
    }
    auto owned = std::make_unique<CommandRow>(std::move(row));
    std::string_view key = owned->name;  // points into the row, which the map owns
    rows_[key] = std::move(owned);
}

const CommandRow* CommandTable::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& [name, row] : rows_) out.emplace_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<const CommandRow*> CommandTable::rows() const {
    std::vector<const CommandRow*> out;
    out.reserve(rows_.size());
    for (const auto& [name, row] : rows_) out.push_back(row.get());
    std::sort(out.begin(), out.end(), [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; });
    return out;
}

bool dispatch(const CommandTable& table, Call call) {
    const CommandRow* row = table.find(call.name);
    if (row == nullptr) return false;
    if (row->runs == Runs::Sync) {
        serve(*row, std::move(call));
    } else {
        // Accepted before any argument is read; the task owns the call from here on.
        runtime::spawn([row, call = std::move(call)]() mutable {
            runtime::spawn_blocking([row, call = std::move(call)]() mutable { serve(*row, std::move(call)); });
        });
    }
    return true;
}

std::string not_found_text(std::string_view name) {
    std::string out = "未找到命令: ";
    out += name;
    return out;
}

void submit(const CommandTable& table, Call call) {
    runtime::spawn_dispatch([&table, call = std::move(call)]() mutable {
        if (table.find(call.name) != nullptr) {
            dispatch(table, std::move(call));
            return;
        }
        AnswerFn answer = std::move(call.answer);
        Answer out{false, not_found_text(call.name)};
        { Call spent = std::move(call); }
        answer(std::move(out));
    });
}

}  // namespace app
