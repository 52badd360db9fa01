#pragma once
// Clarification questions: the arguments of `ask_clarification`, the text a question is shown as,
// and the two process-wide registries of questions waiting for the user's answer (the turn's own
// and those of pet sub-agents), each behind its own lock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace clarification {

struct ClarificationRequest {
    std::string question;
    std::string clarification_type;
    std::optional<std::string> context;
    std::optional<std::vector<std::string>> options;
};

// Reads the call's argument JSON; the error is the reader's text (missing field, wrong type).
util::Result<ClarificationRequest> read_clarification_request(std::string_view arguments);

// Optional "*context*" and an empty line, the type's sign with the question, then the numbered
// options after an empty line when the list is given (also when it is empty).
std::string format_clarification_message(const ClarificationRequest& request);

// "<request>:<call>" for the turn's questions, "pet:<request>:<call>" for a pet's.
std::string clarification_key(std::string_view request_id, std::string_view call_id);
std::string pet_clarification_key(std::string_view request_id, std::string_view call_id);

// Registers a question without answer, replacing any entry under the key (and its answer).
// `on_answer` runs (on the answering thread, outside the registry's lock) when an answer arrives.
void register_clarification(const std::string& key, std::function<void()> on_answer = {});
void register_pet_clarification(const std::string& key, std::function<void()> on_answer = {});

// Stores the answer of a waiting question (a second answer before it is taken replaces the
// first): "未找到对应的澄清请求" / "未找到对应的宠物澄清请求" when nothing waits under the key.
util::Status submit_clarification_response(std::string_view request_id, std::string_view call_id,
                                           std::string response);
util::Status submit_pet_clarification_response(std::string_view request_id, std::string_view call_id,
                                               std::string response);

// The answer once it has come (the entry is then gone); nothing while the question still waits.
std::optional<std::string> take_response(const std::string& key);
std::optional<std::string> take_pet_response(const std::string& key);
// Drops the entry under the key, if any: the end of a wait without an answer.
void cleanup_key(const std::string& key);
void cleanup_pet_key(const std::string& key);

// The payload of "chat-stream-clarification". `question` is the formatted text; `question_text`
// the bare question beside it, so the card can lay out the question, the context and the options
// itself instead of showing the formatted text and then the parts again. Absent values as null.
struct ClarificationEvent {
    std::string request_id;
    std::string call_id;
    std::string question;
    std::string question_text;
    std::string clarification_type;
    std::optional<std::string> context;
    std::optional<std::vector<std::string>> options;
};

constexpr auto record_fields(app::RecordTag<ClarificationEvent>) {
    using R = ClarificationEvent;
    return app::table<R>("ClarificationEvent", app::field<&R::request_id>("request_id"),
                         app::field<&R::call_id>("call_id"), app::field<&R::question>("question"),
                         app::field<&R::question_text>("question_text"),
                         app::field<&R::clarification_type>("clarification_type"),
                         app::field<&R::context>("context"), app::field<&R::options>("options"));
}

app::OrderedJson clarification_event_json(std::string_view request_id, std::string_view call_id,
                                          const ClarificationRequest& request);

}  // namespace clarification
