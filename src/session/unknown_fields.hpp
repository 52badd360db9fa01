#pragma once
// The top-level fields of a stored JSON record that this version does not know (internal to the
// session module). A newer version may have added them; a save by this one writes them back after
// its own fields, as they were, so that going back to an older version loses nothing.
#include <span>
#include <string_view>

#include "app/json.hpp"
#include "session/session.hpp"

namespace session {

// The fields of the object `doc`, read from `text`, whose names are not in `known`, in the order the
// text gives them (nested objects keep their order too); nothing when every name is known.
UnknownFields unknown_fields_of(std::string_view text, const app::Json& doc,
                                std::span<const std::string_view> known);
// Appends `fields` to the record `out` that holds this version's own fields.
void append_unknown_fields(app::OrderedJson& out, const UnknownFields& fields);

}  // namespace session
