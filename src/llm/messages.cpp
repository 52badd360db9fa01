// The conversation record and its three wire forms.
#include <unordered_map>

#include "llm/llm.hpp"
#include "llm/protocol.hpp"
#include "util/text.hpp"

namespace llm {

using nlohmann::json;

namespace {

// The text parsed as exactly one JSON document (white space around it allowed), or nothing.
std::optional<json> parse_one_document(const std::string& text) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

// The ordered type keeps members in insertion order, where plain json would sort them by key. The
// arguments stay a string and are never parsed, so text that is not valid JSON comes through
// unchanged.
nlohmann::ordered_json tool_call_to_json(const ToolCall& call) {
    nlohmann::ordered_json j;
    j["id"] = call.id;
    j["name"] = call.name;
    j["arguments"] = call.arguments;
    return j;
}

ChatMessage ChatMessage::user(std::string text) {
    return ChatMessage{"user", std::move(text), std::nullopt, std::nullopt};
}

ChatMessage ChatMessage::system(std::string text) {
    return ChatMessage{"system", std::move(text), std::nullopt, std::nullopt};
}

ChatMessage ChatMessage::assistant(std::string text) {
    return ChatMessage{"assistant", std::move(text), std::nullopt, std::nullopt};
}

ChatMessage ChatMessage::assistant_with_tool_calls(std::string text, std::vector<ToolCall> calls) {
    ChatMessage m = assistant(std::move(text));
    // Leaving the member absent matters because messages_to_openai tests only for presence: a
    // present but empty list would be written as an empty "tool_calls" array.
    if (!calls.empty()) m.tool_calls = std::move(calls);
    return m;
}

std::vector<json> messages_to_openai(const std::vector<ChatMessage>& messages) {
    std::vector<json> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        json o = json::object();
        if (m.role == "tool") {
            o["role"] = "tool";
            o["content"] = m.content;
            // A tool message without a call id still gets the member, as an empty string.
            o["tool_call_id"] = m.tool_call_id.value_or("");
        } else if (!m.tool_calls) {
            o["role"] = m.role;
            o["content"] = m.content;
        } else {
            o["role"] = m.role;
            json calls = json::array();
            for (const auto& c : *m.tool_calls) {
                calls.push_back({{"id", c.id},
                                 {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
            }
            o["tool_calls"] = std::move(calls);
            // The text is added only when there is some, so a message that holds nothing but calls
            // has no "content" member at all.
            if (!m.content.empty()) o["content"] = m.content;
        }
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<json> messages_to_openai_responses(const std::vector<ChatMessage>& messages) {
    std::vector<json> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        if (m.role == "tool") {
            out.push_back({{"type", "function_call_output"},
                           {"call_id", m.tool_call_id.value_or("")},
                           {"output", m.content}});
        } else if (!m.tool_calls || m.tool_calls->empty()) {
            // An empty call list counts as plain text here; the call branch would give no item at
            // all for a message that has neither text nor calls.
            out.push_back({{"role", m.role}, {"content", m.content}});
        } else {
            if (!m.content.empty()) out.push_back({{"role", m.role}, {"content", m.content}});
            // Each call is an item of its own, so one message can give several: text plus two
            // calls makes three. The reserve above is therefore only a starting size.
            for (const auto& c : *m.tool_calls) {
                out.push_back({{"type", "function_call"},
                               {"call_id", c.id},
                               {"name", c.name},
                               {"arguments", c.arguments}});
            }
        }
    }
    return out;
}

GeminiConversation messages_to_gemini(const std::vector<ChatMessage>& messages) {
    // A tool result names its function, but a "tool" message only carries the call's id: the
    // names come from every call of the list, the later call winning on a shared id.
    std::unordered_map<std::string, std::string> names;
    // This pass runs over the whole list before any message is converted, so a result finds its
    // name wherever its call stands.
    for (const auto& m : messages)
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls) names[c.id] = c.name;

    GeminiConversation out;
    for (const auto& m : messages) {
        if (m.role == "system") {
            out.system_text += m.content;
            out.system_text += '\n';
        } else if (m.role == "tool") {
            auto it = names.find(m.tool_call_id.value_or(""));
            // Content that parses is sent as the JSON value itself; plain text such as done does
            // not parse and goes as {"result":"done"}.
            std::optional<json> parsed = parse_one_document(m.content);
            json response = parsed ? std::move(*parsed) : json{{"result", m.content}};
            json part = {{"functionResponse",
                          {{"name", it == names.end() ? std::string("unknown") : it->second},
                           {"response", std::move(response)}}}};
            out.contents.push_back({{"role", "function"}, {"parts", json::array({std::move(part)})}});
        } else if (!m.tool_calls) {
            // Every role but "assistant" becomes "user" here. The inner json{...} is needed:
            // without it the library would read the pair as a two-element array instead of an
            // object with a "text" member.
            out.contents.push_back({{"role", m.role == "assistant" ? "model" : "user"},
                                    {"parts", json::array({json{{"text", m.content}}})}});
        } else {
            json parts = json::array();
            if (!m.content.empty()) parts.push_back({{"text", m.content}});
            for (const auto& c : *m.tool_calls) {
                // Arguments that do not parse, such as an empty string, are sent as an empty
                // object, so "args" is present in either case.
                std::optional<json> args = parse_one_document(c.arguments);
                json part = {
                    {"functionCall", {{"name", c.name}, {"args", args ? std::move(*args) : json::object()}}}};
                // The signature sits on the part, beside "functionCall" and not inside it.
                if (c.thought_signature) part["thoughtSignature"] = *c.thought_signature;
                parts.push_back(std::move(part));
            }
            out.contents.push_back({{"role", "model"}, {"parts", std::move(parts)}});
        }
    }
    return out;
}

util::Result<json> detail::gemini_body(const std::vector<ChatMessage>& messages) {
    GeminiConversation conversation = messages_to_gemini(messages);
    // System messages never enter the contents, so a list made only of them fails here as an empty
    // one does.
    if (conversation.contents.empty()) return util::err("对话消息不能为空");
    json body = {{"contents", std::move(conversation.contents)}};
    // Each system message added a newline, so the joined text is trimmed before the test; if
    // nothing remains, the member is left out.
    std::string_view system = util::trim(conversation.system_text);
    if (!system.empty())
        body["systemInstruction"] = {{"parts", json::array({json{{"text", std::string(system)}}})}};
    return body;
}

util::Result<json> detail::anthropic_body(const ResolvedEndpoint& endpoint,
                                          const std::vector<ChatMessage>& messages, bool streamed) {
    AnthropicConversation conversation = messages_to_anthropic(messages);
    if (conversation.turns.empty()) return util::err("对话消息不能为空");
    json body = {
        {"model", endpoint.model_id}, {"max_tokens", 8192}, {"messages", std::move(conversation.turns)}};
    // The member is written only for a streamed call; a one-shot body does not carry it.
    if (streamed) body["stream"] = true;
    std::string_view system = util::trim(conversation.system_text);
    if (!system.empty()) body["system"] = std::string(system);
    return body;
}

// Consecutive tool results gather into one user turn. For an assistant message with calls a and b,
// then both results, then a user text, the turns are: assistant with two "tool_use" blocks, user
// with two "tool_result" blocks, user with the text.
AnthropicConversation messages_to_anthropic(const std::vector<ChatMessage>& messages) {
    AnthropicConversation out;
    json pending = json::array();  // tool results waiting for their user turn
    auto flush = [&] {
        if (pending.empty()) return;
        out.turns.push_back({{"role", "user"}, {"content", std::move(pending)}});
        // The move leaves the old value unspecified, so a fresh array is set before the next group
        // gathers.
        pending = json::array();
    };
    for (const auto& m : messages) {
        if (m.role == "tool") {
            pending.push_back({{"type", "tool_result"},
                               {"tool_use_id", m.tool_call_id.value_or("")},
                               {"content", m.content}});
        } else if (m.role == "system") {
            // System text makes no turn and does not flush, so a system message between two
            // results leaves them in the same turn.
            out.system_text += m.content;
            out.system_text += '\n';
        } else if (!m.tool_calls) {
            // Waiting results must go out before this turn is added, or they would land after a
            // message that followed them.
            flush();
            out.turns.push_back(
                {{"role", m.role == "assistant" ? "assistant" : "user"}, {"content", m.content}});
        } else {
            flush();
            json blocks = json::array();
            if (!m.content.empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
            for (const auto& c : *m.tool_calls) {
                // As for Gemini, arguments that do not parse become an empty object.
                std::optional<json> input = parse_one_document(c.arguments);
                blocks.push_back({{"type", "tool_use"},
                                  {"id", c.id},
                                  {"name", c.name},
                                  {"input", input ? std::move(*input) : json::object()}});
            }
            out.turns.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
        }
    }
    // A list that ends in tool results has no later message to flush them; without this call they
    // would be lost.
    flush();
    return out;
}

}  // namespace llm
