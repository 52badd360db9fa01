// The envelope of a turn's outcome (see turn_reply.hpp).
#include "commands/turn_reply.hpp"

namespace commands {

namespace {

// Picks one of three shapes. An ok outcome carries the data even when that is null; a failure
// without a response drops it.
app::ApiResponse envelope(const engine::TurnOutcome& outcome, app::OrderedJson data) {
    if (outcome.ok) return app::ApiResponse::success(std::move(data));
    if (!outcome.response) return app::ApiResponse::error_text(outcome.error.value_or(""));
    return app::ApiResponse::error_with_data(outcome.error.value_or(""), std::move(data));
}

}  // namespace

app::ApiResponse to_response(const engine::TurnOutcome& outcome) {
    return envelope(outcome,
                    outcome.response ? engine::to_json(*outcome.response) : app::OrderedJson(nullptr));
}

app::ApiResponse to_response(engine::TurnOutcome&& outcome) {
    // Copied out first, because the conversion below consumes the response.
    const std::optional<util::CheckedText> checked =
        outcome.response ? outcome.response->reply_checked : std::nullopt;
    app::OrderedJson data =
        outcome.response ? engine::to_json(std::move(*outcome.response)) : app::OrderedJson(nullptr);
    // Moving the response's contents leaves the optional engaged, so envelope still sees that
    // there was one.
    app::ApiResponse response = envelope(outcome, std::move(data));
    // Set only when a response existed, so the data holding the reply is present on the ok and the
    // failed path alike.
    if (checked) response.checked_string = app::ApiResponse::CheckedString{"reply", *checked};
    return response;
}

}  // namespace commands
