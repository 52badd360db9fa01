// The fields of a stored record that this version does not know, found and written back.
#include "session/unknown_fields.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace session {

UnknownFields unknown_fields_of(std::string_view text, const app::Json& doc,
                                std::span<const std::string_view> known) {
    auto is_known = [&](const std::string& key) {
        return std::find(known.begin(), known.end(), key) != known.end();
    };
    bool any = false;
    for (const auto& [key, value] : doc.items()) {
        if (!is_known(key)) {
            any = true;
            break;
        }
    }
    if (!any) return nullptr;
    // Read again keeping the text's order, which the record's own reader does not: only for a file
    // that holds something unknown, so today's files cost one look at their names.
    app::OrderedJson ordered = app::OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (ordered.is_discarded() || !ordered.is_object()) return nullptr;
    auto out = std::make_shared<app::OrderedJson>(app::OrderedJson::object());
    for (auto& [key, value] : ordered.items())
        if (!is_known(key)) (*out)[key] = std::move(value);
    return out;
}

void append_unknown_fields(app::OrderedJson& out, const UnknownFields& fields) {
    if (!fields) return;
    for (const auto& [key, value] : fields->items())
        if (!out.contains(key)) out[key] = value;
}

}  // namespace session
