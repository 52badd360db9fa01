/*
 * Turns a model's clarification call into text for the user and carries the user's answer back to
 * the waiting turn. A wait begins by registering a key; submitting stores the answer under it and
 * wakes the waiter, which then takes the answer and thereby ends the entry. A wait that ends
 * unanswered must be cleaned up, or its entry stays. The turn's questions and those of pets use
 * two separate Registry objects, so each function must be paired with those of the same kind.
 */
#include "clarification/clarification.hpp"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "app/json_fields.hpp"

namespace clarification {

namespace {

// An unset response means the question still waits; an empty text is a valid answer.
struct ClarificationEntry {
    std::optional<std::string> response;
};

class Registry {
  public:
    // Registering a key again starts afresh: the old answer and the old wake function are both
    // replaced.
    void put(const std::string& key, std::function<void()> on_answer) {
        std::lock_guard lock(mutex_);
        entries_[key] = ClarificationEntry{};
        wakers_[key] = std::move(on_answer);
    }
    bool answer(const std::string& key, std::string response) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it == entries_.end()) return false;
            it->second.response = std::move(response);
            // Copied, not moved, so a second answer before the take wakes the waiter again. The
            // copy may run after another thread has removed the entry, so a wake function must not
            // rely on the entry or on anything that ends with it.
            if (auto w = wakers_.find(key); w != wakers_.end()) wake = w->second;
        }
        // Outside the lock: the waiter takes the answer under its own lock, then this one.
        if (wake) wake();
        return true;
    }
    std::optional<std::string> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        // An unanswered entry stays in place, so the waiter can ask repeatedly.
        if (it == entries_.end() || !it->second.response) return std::nullopt;
        std::optional<std::string> out = std::move(it->second.response);
        entries_.erase(it);
        wakers_.erase(key);
        return out;
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
        wakers_.erase(key);
    }

  private:
    // Guards entries_ and wakers_.
    std::mutex mutex_;
    std::unordered_map<std::string, ClarificationEntry> entries_;
    std::unordered_map<std::string, std::function<void()>> wakers_;
};

Registry& clarification_state() {
    static Registry registry;
    return registry;
}

Registry& pet_clarification_state() {
    static Registry registry;
    return registry;
}

// An unknown type is not an error; it gets the plain question mark.
std::string_view sign_for(std::string_view type) {
    if (type == "ambiguous_requirement") return "🤔";
    if (type == "approach_choice") return "🔀";
    // The second code point asks for the coloured emoji form of the warning sign.
    if (type == "risk_confirmation") return "\u26A0\uFE0F";
    if (type == "suggestion") return "💡";
    return "❓";
}

}  // namespace

util::Result<ClarificationRequest> read_clarification_request(std::string_view arguments) {
    // The last argument makes bad JSON come back as a discarded value instead of an exception.
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (doc.is_discarded()) return util::err("expected value: the arguments are not JSON");
    app::JsonFields f(doc, "ClarificationRequest");
    ClarificationRequest out;
    out.question = f.text("question");
    out.clarification_type = f.text("clarification_type");
    out.context = f.opt_text("context");
    out.options = f.opt_text_list("options");
    // The reads above are checked once here, so `out` must not be used before this line.
    if (!f.ok()) return f.error();
    return out;
}

std::string format_clarification_message(const ClarificationRequest& request) {
    std::vector<std::string> lines;
    if (request.context) {
        lines.push_back("*" + *request.context + "*");
        lines.emplace_back();
    }
    lines.push_back(std::string(sign_for(request.clarification_type)) + " " + request.question);
    if (request.options) {
        lines.emplace_back();
        for (std::size_t i = 0; i < request.options->size(); ++i)
            lines.push_back(std::to_string(i + 1) + ". " + (*request.options)[i]);
    }
    // Newlines go between lines, not after the last. An empty option list therefore leaves the
    // text ending in one newline, from the empty line added before the options.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string clarification_key(std::string_view request_id, std::string_view call_id) {
    return std::string(request_id) + ":" + std::string(call_id);
}

// Callers that register, take or clean up pass this finished key, while submitting builds it from
// the two ids; both sides must use the same function to meet.
std::string pet_clarification_key(std::string_view request_id, std::string_view call_id) {
    return "pet:" + clarification_key(request_id, call_id);
}

void register_clarification(const std::string& key, std::function<void()> on_answer) {
    clarification_state().put(key, std::move(on_answer));
}
void register_pet_clarification(const std::string& key, std::function<void()> on_answer) {
    pet_clarification_state().put(key, std::move(on_answer));
}

util::Status submit_clarification_response(std::string_view request_id, std::string_view call_id,
                                           std::string response) {
    if (!clarification_state().answer(clarification_key(request_id, call_id), std::move(response)))
        return util::err("未找到对应的澄清请求");
    return {};
}

util::Status submit_pet_clarification_response(std::string_view request_id, std::string_view call_id,
                                               std::string response) {
    if (!pet_clarification_state().answer(pet_clarification_key(request_id, call_id), std::move(response)))
        return util::err("未找到对应的宠物澄清请求");
    return {};
}

std::optional<std::string> take_response(const std::string& key) {
    return clarification_state().take(key);
}
std::optional<std::string> take_pet_response(const std::string& key) {
    return pet_clarification_state().take(key);
}
void cleanup_key(const std::string& key) {
    clarification_state().remove(key);
}
void cleanup_pet_key(const std::string& key) {
    pet_clarification_state().remove(key);
}

app::OrderedJson clarification_event_json(std::string_view request_id, std::string_view call_id,
                                          const ClarificationRequest& request) {
    // The values follow the member order of ClarificationEvent. The formatted text and the bare
    // question are both strings, so swapping them would still compile.
    return app::to_answer_json(ClarificationEvent{std::string(request_id), std::string(call_id),
                                                  format_clarification_message(request), request.question,
                                                  request.clarification_type, request.context, request.options});
}

}  // namespace clarification
