// The page's answers to questions a turn is waiting on: clarification answers for the turn's own
// questions and for those of pet sub-agents.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "engine/engine.hpp"
#include "util/text.hpp"

namespace commands::clarification_cmd {

namespace {

using Submit = util::Status (*)(std::string_view, std::string_view, std::string);

// Both commands share this body, so their checks and messages stay the same; only the engine
// function behind submit differs. The checks run in the order request id, call id, response, and
// the first blank one ends the call, so submit never sees an empty value.
util::Status respond(const std::string& request_id, const std::string& call_id, const std::string& response,
                     Submit submit) {
    // The trimmed ids are views into the caller's strings, which stay alive until submit returns.
    std::string_view rid = util::trim(request_id);
    if (rid.empty()) return util::err("request_id 不能为空");
    std::string_view cid = util::trim(call_id);
    if (cid.empty()) return util::err("call_id 不能为空");
    std::string_view text = util::trim(response);
    if (text.empty()) return util::err("回复内容不能为空");
    // Submit takes the reply by value, so it gets a string of its own, already trimmed: "  yes "
    // arrives as "yes".
    return submit(rid, cid, std::string(text));
}

}  // namespace

util::Status respond_to_clarification(const std::string& request_id, const std::string& call_id,
                                      const std::string& response) {
    return respond(request_id, call_id, response, engine::answer_clarification);
}

util::Status respond_to_pet_clarification(const std::string& request_id, const std::string& call_id,
                                          const std::string& response) {
    return respond(request_id, call_id, response, engine::answer_pet_clarification);
}

}  // namespace commands::clarification_cmd

namespace commands {

void register_clarification_commands(app::CommandTable& table) {
    using app::args;
    using app::arg::text;
    // The three names must stand in the order of the handler's parameters: all are text, so a
    // swapped pair would still compile.
    table.add_sync("respond_to_clarification", args(text("requestId"), text("callId"), text("response")),
                   clarification_cmd::respond_to_clarification);
    table.add_sync("respond_to_pet_clarification", args(text("requestId"), text("callId"), text("response")),
                   clarification_cmd::respond_to_pet_clarification);
}

}  // namespace commands
