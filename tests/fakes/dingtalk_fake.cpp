/*
 * Routes the stream-open call and the webhook to handlers that read scripted state, and builds or
 * filters the messages a test pushes and checks. The open answer hands out the fake's own
 * WebSocket address, which leads a client from the HTTP server to the stream. Open body, status
 * and observer are guarded by `mutex_`, since handlers run on the server's thread while a test
 * changes them; the cut and failure settings are atomics.
 */
#include "fakes/dingtalk_fake.hpp"

#include <nlohmann/json.hpp>

namespace fakes {

DingtalkFake::DingtalkFake() {
    set_endpoint(ws.url("/connect"));
    http.route("POST", "/v1.0/gateway/connections/open", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        // Half the body goes out along with the full size, so the client gets fewer bytes than it
        // was promised.
        if (cut_open_) return Response::cut_off(open_body_.substr(0, open_body_.size() / 2), open_body_.size());
        return Response::json(open_body_, open_status_);
    });
    http.route("POST", "/robot/send", [this](const RecordedRequest& request) {
        {
            // The observer runs with `mutex_` held, so it must not call `on_webhook` or
            // `set_open_body`, which lock it again.
            std::lock_guard lock(mutex_);
            if (webhook_observer_) webhook_observer_(request);
        }
        // Cuts are used up before failures: with one of each set, the first post is cut off, the
        // second gets 500 and the third succeeds.
        if (webhook_cuts_.load() > 0) {
            --webhook_cuts_;
            return Response::cut_off(R"({"errcode":0,)", 190);
        }
        if (webhook_failures_.load() > 0) {
            --webhook_failures_;
            return Response::json(R"({"errcode":500,"errmsg":"busy"})", 500);
        }
        return Response::json(R"({"errcode":0,"errmsg":"ok"})");
    });
}

void DingtalkFake::on_webhook(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    webhook_observer_ = std::move(observer);
}

void DingtalkFake::set_open_body(std::string body, int status) {
    std::lock_guard lock(mutex_);
    open_body_ = std::move(body);
    open_status_ = status;
}

void DingtalkFake::set_endpoint(const std::string& endpoint) {
    // The default status applies here, so setting an endpoint also puts an earlier scripted error
    // status back to 200.
    set_open_body(nlohmann::json{{"endpoint", endpoint}, {"ticket", "T"}}.dump());
}

std::string DingtalkFake::text_callback(const std::string& message_id, const std::string& chat_id,
                                        const std::string& text, const std::string& sender_staff_id,
                                        const std::string& webhook) {
    nlohmann::json data{
        {"msgId", message_id},         {"conversationId", chat_id},        {"msgtype", "text"},
        {"text", {{"content", text}}}, {"senderStaffId", sender_staff_id}, {"sessionWebhook", webhook}};
    // `data` travels as a string holding JSON, so a reader has to parse twice. The frame has an id
    // of its own: message "m1" arrives in frame "f-m1".
    nlohmann::json frame{
        {"type", "CALLBACK"},
        {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "f-" + message_id}}},
        {"data", data.dump()}};
    return frame.dump();
}

std::vector<RecordedRequest> DingtalkFake::open_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : http.requests())
        if (r.path == "/v1.0/gateway/connections/open") out.push_back(r);
    return out;
}

std::vector<RecordedRequest> DingtalkFake::webhook_posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : http.requests())
        if (r.path == "/robot/send") out.push_back(r);
    return out;
}

std::vector<std::string> DingtalkFake::acks_in(const std::vector<WsReceived>& received) {
    std::vector<std::string> out;
    for (auto& m : received)
        if (m.kind == WsReceived::Kind::Text) out.push_back(m.data);
    return out;
}

std::size_t DingtalkFake::pings_in(const std::vector<WsReceived>& received) {
    std::size_t n = 0;
    for (auto& m : received)
        if (m.kind == WsReceived::Kind::Ping) ++n;
    return n;
}

std::vector<std::string> DingtalkFake::acks() const {
    return acks_in(ws.received());
}

std::size_t DingtalkFake::pings() const {
    return pings_in(ws.received());
}

bool DingtalkFake::wait_for_acks(std::size_t n) const {
    // `n` is a total over the messages handed to the predicate, not a number of new ones.
    return ws.wait_until([n](const std::vector<WsReceived>& r) { return acks_in(r).size() >= n; });
}

bool DingtalkFake::wait_for_pings(std::size_t n) const {
    return ws.wait_until([n](const std::vector<WsReceived>& r) { return pings_in(r) >= n; });
}

}  // namespace fakes
