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
#include <tuple>
#include <type_traits>
#include <utility>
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
    // The answer's page type (the `data` of the envelope); rows whose handler answers a bare
    // ApiResponse have none and answer `unknown` on the page.
    std::string (*ts_answer)(TsTypes&) = nullptr;
};

// ---- rows with typed handlers
//
//   table.add_sync("delete_task_cmd", app::args(app::arg::text("taskId")), delete_task);
//   util::Status delete_task(const std::string& task_id);
//
// The dispatcher reads the arguments in order (the same texts as every row) and calls the handler
// with them; each parameter must be the type its spec carries (by value or const reference), or
// the row does not compile. The handler answers one of:
//   util::Result<T>    ok → the envelope with `to_answer_json(value)` as data; error → its text
//   util::Status       ok → the envelope with null data; error → its text
//   app::Reply<T>      an envelope built by hand (error with data, a bare value) whose data is a T
//   app::ApiResponse   an envelope of undeclared data (`unknown` on the page)

// An envelope whose data, when there is one, is a T.
template <class T>
struct Reply {
    ApiResponse response;
    Reply(ApiResponse r) : response(std::move(r)) {}  // NOLINT: a hand-built envelope
    static Reply ok(const T& value) { return Reply(ApiResponse::success(to_answer_json(value))); }
};

template <class... A>
struct ArgList {
    std::tuple<A...> specs;
};
template <class... T>
ArgList<TypedArg<T>...> args(TypedArg<T>... specs) {
    return {{std::move(specs)...}};
}

namespace row_detail {

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class R, class... P>
struct fn_traits<R (*)(P...)> {
    using ret = R;
    using params = std::tuple<P...>;
};
template <class R, class... P>
struct fn_traits<R(P...)> : fn_traits<R (*)(P...)> {};
template <class C, class R, class... P>
struct fn_traits<R (C::*)(P...) const> : fn_traits<R (*)(P...)> {};
template <class C, class R, class... P>
struct fn_traits<R (C::*)(P...)> : fn_traits<R (*)(P...)> {};

// A parameter receives the value its spec reads: `T` or `const T&`.
template <class P, class T>
inline constexpr bool receives = std::is_same_v<std::remove_cvref_t<P>, T> &&
                                 (!std::is_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>);

template <std::size_t I, class P, class T>
constexpr bool check_parameter() {
    static_assert(receives<P, T>,
                  "command row: a handler parameter does not match the type its argument spec carries "
                  "(I is the position, P the parameter, T the argument's type)");
    return receives<P, T>;
}

template <class Params, class... T, std::size_t... I>
constexpr bool check_parameters(std::index_sequence<I...>) {
    return (check_parameter<I, std::tuple_element_t<I, Params>, T>() && ...);
}

template <class F, class... T>
constexpr bool check_handler() {
    using Params = typename fn_traits<std::decay_t<F>>::params;
    static_assert(std::tuple_size_v<Params> == sizeof...(T),
                  "command row: the handler takes another number of parameters than the row declares arguments");
    if constexpr (std::tuple_size_v<Params> == sizeof...(T)) {
        return check_parameters<Params, T...>(std::index_sequence_for<T...>{});
    }
    return false;
}

template <class Ret>
struct answer_of {
    static_assert(sizeof(Ret) == 0,
                  "command row: a handler answers util::Result<T>, util::Status, app::Reply<T> or app::ApiResponse");
    static constexpr bool known = false;
};
template <class T>
struct answer_of<util::Result<T>> {
    static constexpr bool known = true;
    static ApiResponse respond(util::Result<T>&& r) {
        if (!r.ok()) return ApiResponse::error_text(r.error());
        if constexpr (std::is_void_v<T>) {
            return ApiResponse::success();
        } else {
            return ApiResponse::success(to_answer_json(r.value()));
        }
    }
    static std::string ts(TsTypes& ts) {
        if constexpr (std::is_void_v<T>) {
            return "null";
        } else {
            return ts_type<T>(ts, TsTypes::Dir::Out);
        }
    }
};
template <class T>
struct answer_of<Reply<T>> {
    static constexpr bool known = true;
    static ApiResponse respond(Reply<T>&& r) { return std::move(r.response); }
    static std::string ts(TsTypes& ts) { return ts_type<T>(ts, TsTypes::Dir::Out); }
};
template <>
struct answer_of<ApiResponse> {
    static constexpr bool known = true;
    static ApiResponse respond(ApiResponse&& r) { return std::move(r); }
    static constexpr std::string (*ts)(TsTypes&) = nullptr;
};

template <class... T, class F>
CommandRow typed_row(std::string name, Runs runs, ArgList<TypedArg<T>...> list, F handler) {
    using Ret = std::remove_cvref_t<typename fn_traits<std::decay_t<F>>::ret>;
    // The checks' static_asserts name the problem; the rest is left out so that it is the only error.
    constexpr bool fits = check_handler<F, T...>() && answer_of<Ret>::known;
    CommandRow row{std::move(name), runs, {}, {}};
    if constexpr (fits) {
        std::apply([&](const auto&... a) { (row.args.push_back(a.spec), ...); }, list.specs);
        row.handler = [handler = std::move(handler)](const Args& args) -> ApiResponse {
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return answer_of<Ret>::respond(handler(args.template get<T>(I)...));
            }(std::index_sequence_for<T...>{});
        };
        row.ts_answer = answer_of<Ret>::ts;
    }
    return row;
}

}  // namespace row_detail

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
    // (A handler of `const Args&` is an untyped row, also when its specs are written `{}`.)
    template <class... T, class F>
        requires(!std::is_invocable_v<F, const Args&>)
    void add_sync(std::string name, ArgList<TypedArg<T>...> args, F handler) {
        add(row_detail::typed_row(std::move(name), Runs::Sync, std::move(args), std::move(handler)));
    }
    template <class... T, class F>
        requires(!std::is_invocable_v<F, const Args&>)
    void add_async(std::string name, ArgList<TypedArg<T>...> args, F handler) {
        add(row_detail::typed_row(std::move(name), Runs::Async, std::move(args), std::move(handler)));
    }
    // Every row, in name order.
    std::vector<const CommandRow*> rows() const;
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
