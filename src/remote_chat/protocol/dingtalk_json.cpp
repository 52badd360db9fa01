// A Boost.JSON event parser building nlohmann values: Boost.JSON scans strings in blocks and
// checks UTF-8 and escapes; the handler builds the value and refuses a repeated key.
#include "remote_chat/protocol/dingtalk_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
// The two compiled parts the event parser needs (the rest of Boost.JSON is not used).
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "remote_chat/strict_json.hpp"

namespace remote_chat::protocol {

namespace {

namespace bj = boost::json;

class DingtalkJsonBuilder {
  public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    app::Json root;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code& ec) { return open(app::Json::object(), ec); }
    bool on_object_end(std::size_t, bj::error_code&) { return close(); }
    bool on_array_begin(bj::error_code& ec) { return open(app::Json::array(), ec); }
    bool on_array_end(std::size_t, bj::error_code&) { return close(); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        key_.append(s.data(), s.size());
        if (stack_.back()->contains(key_)) return fail(ec);  // the strict reader refuses repeats
        have_key_ = true;
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        text_.append(s.data(), s.size());
        app::Json value(std::move(text_));
        text_.clear();
        return place(std::move(value), ec);
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // Integers as nlohmann reads them: unsigned when not negative, signed otherwise.
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
        const bool minus = number_.empty() ? s.starts_with('-') : number_.front() == '-';
        number_.clear();
        return place(minus ? app::Json(i) : app::Json(static_cast<std::uint64_t>(i)), ec);
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
        number_.clear();
        return place(app::Json(u), ec);
    }
    // Read again from the text with strtod, as nlohmann does; anything else (not the whole text,
    // not finite) leaves the decision to the strict reader.
    bool on_double(double, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        char* end = nullptr;
        const double d = std::strtod(number_.c_str(), &end);
        const bool whole = end == number_.c_str() + number_.size();
        number_.clear();
        if (!whole || !std::isfinite(d)) return fail(ec);
        return place(app::Json(d), ec);
    }
    bool on_bool(bool b, bj::error_code& ec) { return place(app::Json(b), ec); }
    bool on_null(bj::error_code& ec) { return place(app::Json(nullptr), ec); }
    bool on_comment_part(bj::string_view, bj::error_code& ec) { return fail(ec); }
    bool on_comment(bj::string_view, bj::error_code& ec) { return fail(ec); }

  private:
    std::vector<app::Json*> stack_;
    std::string key_, text_, number_;
    bool have_key_ = false;

    static bool fail(bj::error_code& ec) {
        ec = bj::make_error_code(bj::error::syntax);
        return false;
    }
    // Puts `value` where the next value goes and answers where it now lives.
    app::Json* insert(app::Json&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        app::Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        have_key_ = false;
        auto [it, inserted] =
            parent.get_ref<app::Json::object_t&>().emplace(std::move(key_), std::move(value));
        key_.clear();
        return &it->second;
    }
    bool place(app::Json&& value, bj::error_code&) {
        insert(std::move(value));
        return true;
    }
    bool open(app::Json&& container, bj::error_code&) {
        stack_.push_back(insert(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

}  // namespace

util::Result<app::Json> read_dingtalk_json(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // nlohmann skips a leading byte-order mark
    bj::parse_options options;
    options.max_depth = static_cast<std::size_t>(-1);
    bj::basic_parser<DingtalkJsonBuilder> parser(options);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (!ec && used == body.size() && parser.done()) return std::move(parser.handler().root);
    return strict_json::parse(text);
}

}  // namespace remote_chat::protocol
