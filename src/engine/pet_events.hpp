#pragma once
// The events of a pet sub-agent's run inside a turn's `call_pet` call: its tool calls, their
// results and its questions to the user. `call_id` is the turn's `call_pet` call; the page groups
// a pet's steps under it. Written from the tables below (absent values as null).
#include <optional>
#include <string>

#include "app/record.hpp"

namespace engine {

struct PetToolCallEvent {
    std::string request_id;
    std::string call_id;
    std::string pet_id;
    std::string tool_call_id;
    std::string tool_name;
    std::string tool_arguments;  // the argument JSON as text
};
struct PetToolResultEvent {
    std::string request_id;
    std::string call_id;
    std::string pet_id;
    std::string tool_call_id;
    std::string tool_name;
    bool success = false;
    std::string output;  // cut to 2000 characters
    std::optional<std::string> error;
};
struct PetClarificationEvent {
    std::string request_id;
    std::string call_id;
    std::string pet_id;
    std::string pet_name;
    std::string question;
};

constexpr auto record_fields(app::RecordTag<PetToolCallEvent>) {
    using R = PetToolCallEvent;
    return app::table<R>("PetToolCallEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::pet_id>("pet_id"),
                         app::field<&R::tool_call_id>("tool_call_id"), app::field<&R::tool_name>("tool_name"),
                         app::field<&R::tool_arguments>("tool_arguments"));
}
constexpr auto record_fields(app::RecordTag<PetToolResultEvent>) {
    using R = PetToolResultEvent;
    return app::table<R>("PetToolResultEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::pet_id>("pet_id"),
                         app::field<&R::tool_call_id>("tool_call_id"), app::field<&R::tool_name>("tool_name"),
                         app::field<&R::success>("success"), app::field<&R::output>("output"),
                         app::field<&R::error>("error"));
}
constexpr auto record_fields(app::RecordTag<PetClarificationEvent>) {
    using R = PetClarificationEvent;
    return app::table<R>("PetClarificationEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::pet_id>("pet_id"),
                         app::field<&R::pet_name>("pet_name"), app::field<&R::question>("question"));
}

}  // namespace engine
