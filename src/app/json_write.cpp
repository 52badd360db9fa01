/*
 * Walks a JSON tree and appends its compact text to the caller's string. Objects and arrays are
 * walked here by recursion, one call per nesting level, and both public overloads share that
 * template. Keys and string values meet in one function that picks the fast or the library writer.
 */
#include "app/json_write.hpp"

#include "util/json_string.hpp"
#include "util/text.hpp"

namespace app {

namespace {

nlohmann::detail::error_handler_t handler_of(BadUtf8 bad) {
    return bad == BadUtf8::Replace ? nlohmann::detail::error_handler_t::replace
                                   : nlohmann::detail::error_handler_t::strict;
}

// The library's writer for one value.
template <class J>
void library_write_into(const J& value, std::string& out, BadUtf8 bad) {
    nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char>(out), ' ', handler_of(bad));
    writer.dump(value, false, false, 0);
}

template <class J>
void write_into(const J& value, std::string& out, BadUtf8 bad) {
    switch (value.type()) {
        case J::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // The comma goes before every member but the first, so an empty object gives {}
                // and two members give {"a":1,"b":2}.
                if (!first) out += ',';
                first = false;
                write_json_string_into(it.key(), out, bad);
                out += ':';
                write_into(it.value(), out, bad);
            }
            out += '}';
            return;
        }
        case J::value_t::array: {
            out += '[';
            bool first = true;
            for (const J& item : value) {
                if (!first) out += ',';
                first = false;
                write_into(item, out, bad);
            }
            out += ']';
            return;
        }
        case J::value_t::string:
            // Taken by reference, so a long string is not copied.
            write_json_string_into(value.template get_ref<const std::string&>(), out, bad);
            return;
        default:
            library_write_into(value, out, bad);
    }
}

}  // namespace

void write_json_string_into(const std::string& text, std::string& out, BadUtf8 bad) {
    if (util::is_valid_utf8(text)) {
        util::append_json_string(out, text);
    } else {
        // Under Throw this raises an exception, and whatever was already appended to `out` stays
        // there.
        library_write_into(Json(text), out, bad);
    }
}

void write_json_into(const Json& value, std::string& out, BadUtf8 bad) {
    write_into(value, out, bad);
}

void write_json_into(const OrderedJson& value, std::string& out, BadUtf8 bad) {
    write_into(value, out, bad);
}

}  // namespace app
