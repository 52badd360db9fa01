#include "app/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/runtime.hpp"

namespace app {

namespace {

// Reads the row's arguments, runs the handler and answers. Shared by both kinds of row; an async row
// runs it inside its task.
void run_routine(const CommandRow& row, Call& call) {
    Args args;
    static const Json kNoKeys = Json::object();
    for (const ArgSpec& spec : row.args) {
        util::Result<std::any> value = [&]() -> util::Result<std::any> {
            if (call.raw_bytes && spec.type != ArgType::AppHandle) {
                return util::err("命令 " + row.name + " 的参数 " + spec.key + " 无效: 参数载荷为原始字节，无法读取");
            }
            return read_arg(spec, call.raw_bytes ? kNoKeys : call.payload, row.name);
        }();
        if (!value.ok()) {
            call.answer(Answer{false, value.error()});
            return;
        }
        args.push(std::move(value).value());
    }
    ApiResponse response = row.handler(args);
    util::Result<std::string> body = reply_body(response);
    if (body.ok()) {
        call.answer(Answer{true, std::move(body).value()});
    } else {
        call.answer(Answer{false, body.error()});
    }
}

}  // namespace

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

bool dispatch(const CommandTable& table, Call call) {
    const CommandRow* row = table.find(call.name);
    if (row == nullptr) return false;
    if (row->runs == Runs::Sync) {
        run_routine(*row, call);
    } else {
        // Accepted before any argument is read; the task owns the call from here on.
        runtime::spawn([row, call = std::move(call)]() mutable {
            runtime::spawn_blocking([row, call = std::move(call)]() mutable { run_routine(*row, call); });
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
        AnswerFn answer = call.answer;
        std::string name = call.name;
        if (!dispatch(table, std::move(call))) answer(Answer{false, not_found_text(name)});
    });
}

void submit(Call call) { submit(command_table(), std::move(call)); }

}  // namespace app
