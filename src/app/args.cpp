/*
 * Turns one entry of a call's JSON payload into the typed value its handler receives, or into an
 * error text. read_arg() settles absent and null values first, then checks the JSON type against
 * the spec and wraps the value in a std::any. The C++ type stored must be exactly the one Args
 * later casts to, since std::any_cast converts nothing. The handle and channel methods only
 * forward to free functions of the namespace.
 */
#include "app/args.hpp"

#include "app/events.hpp"

namespace app {

namespace {

std::string arg_error(std::string_view command, const std::string& key, std::string_view reason) {
    std::string out = "命令 ";
    out += command;
    out += " 的参数 ";
    out += key;
    out += " 无效: ";
    out += reason;
    return out;
}

const char* expected_name(ArgType type) {
    switch (type) {
        case ArgType::Text: return "应为文本";
        case ArgType::Bool: return "应为布尔值";
        case ArgType::U32: return "应为 0 到 4294967295 之间的整数";
        case ArgType::TextList: return "应为文本列表";
        case ArgType::Record: return "应为对象";
        case ArgType::Json: return "应为 JSON 值";
        case ArgType::AppHandle: return "";
        case ArgType::Channel: return "应为通道";
    }
    return "";
}

}  // namespace

// The `app::` qualifier is needed: without it the name would find this member, which would call
// itself forever.
void AppHandle::request_restart() const { app::request_restart(); }
void AppHandle::request_fresh_restart() const { app::request_fresh_restart(); }

void Channel::send(const OrderedJson& message) const { send_channel(id_, message); }

util::Result<std::any> read_arg(const ArgSpec& spec, const Json& payload, std::string_view command) {
    if (spec.type == ArgType::AppHandle) return std::any(AppHandle{});

    // Stays a null pointer when the key is missing or the payload is not an object, which lets the
    // error tell a missing argument from an explicit null.
    const Json* value = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(spec.key);
        if (it != payload.end()) value = &*it;
    }
    if (value == nullptr || value->is_null()) {
        // The empty std::any is what Args::opt() turns into std::nullopt.
        if (spec.optional) return std::any();
        return util::err(arg_error(command, spec.key, value == nullptr ? "缺少必需的参数" : "不能为 null"));
    }
    auto wrong_type = [&] {
        return util::err(arg_error(command, spec.key, std::string("类型错误，") + expected_name(spec.type)));
    };
    switch (spec.type) {
        case ArgType::Text:
            if (!value->is_string()) return wrong_type();
            return std::any(value->get<std::string>());
        case ArgType::Bool:
            if (!value->is_boolean()) return wrong_type();
            return std::any(value->get<bool>());
        case ArgType::U32: {
            // Only integer literals count: 1.5, 1.0 and 1e3 are floating numbers in JSON readers
            // that keep the distinction, and a u32 argument takes none of them.
            if (value->is_number_unsigned()) {
                auto v = value->get<std::uint64_t>();
                // 4294967295 still passes; 4294967296 is reported as out of range, not as a wrong
                // type.
                if (v <= 0xFFFFFFFFull) return std::any(static_cast<std::uint32_t>(v));
                return util::err(arg_error(command, spec.key, "超出范围，应为 0 到 4294967295 之间的整数"));
            }
            // Reached by integers stored as signed: negative ones such as -1, and values built in
            // C++ from an int, such as 5000, which are accepted.
            if (value->is_number_integer()) {
                auto v = value->get<std::int64_t>();
                if (v >= 0 && v <= 0xFFFFFFFFll) return std::any(static_cast<std::uint32_t>(v));
                return util::err(arg_error(command, spec.key, "超出范围，应为 0 到 4294967295 之间的整数"));
            }
            return wrong_type();
        }
        case ArgType::TextList: {
            if (!value->is_array()) return wrong_type();
            std::vector<std::string> list;
            list.reserve(value->size());
            // One item that is not text rejects the whole list, while an empty array gives an
            // empty list.
            for (const auto& item : *value) {
                if (!item.is_string()) return wrong_type();
                list.push_back(item.get<std::string>());
            }
            return std::any(std::move(list));
        }
        case ArgType::Record: {
            // A Record spec must carry a reader, as calling an empty std::function throws. The
            // reader's own error becomes the reason in the message.
            util::Result<std::any> r = spec.reader(*value);
            if (!r.ok()) return util::err(arg_error(command, spec.key, r.error()));
            return r;
        }
        case ArgType::Json: return std::any(*value);
        case ArgType::Channel: {
            // The id may come as {"__channel": 7} or as a bare 7.
            const Json* id = nullptr;
            if (value->is_object()) {
                auto it = value->find("__channel");
                if (it != value->end()) id = &*it;
            } else {
                id = value;
            }
            if (id == nullptr || !id->is_number_unsigned()) return wrong_type();
            return std::any(Channel(id->get<std::uint64_t>()));
        }
        // Already answered at the top; listed so that the switch covers every type.
        case ArgType::AppHandle: break;
    }
    return wrong_type();
}

}  // namespace app
