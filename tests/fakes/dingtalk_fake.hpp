#pragma once
// The DingTalk open platform on 127.0.0.1 for the relay's tests: the stream-open call and a
// session-webhook route on `fakes::HttpServer`, and the stream itself on `fakes::WebSocketServer`,
// which sends the JSON frames a test pushes and records acknowledgement texts and pings. The open
// answer and the webhook's status can be scripted.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"

namespace fakes {

class DingtalkFake {
  public:
    DingtalkFake();

    std::string base_url() const { return http.base_url(); }
    // The session webhook URL (with a query that must never reach a log).
    std::string webhook_url() const { return http.base_url() + "/robot/send?session=hook-secret-q"; }

    // The open answer: the stream endpoint and ticket ("T" at start), or a body of your own.
    void set_open_body(std::string body, int status = 200);
    void set_endpoint(const std::string& endpoint);
    // The next `n` webhook posts answer HTTP 500.
    void fail_webhook(int n) { webhook_failures_ = n; }
    // While set, the open answer, and then the next `n` webhook answers, are cut off mid-body.
    void cut_open_answers(bool cut) { cut_open_ = cut; }
    void cut_webhook(int n) { webhook_cuts_ = n; }
    // Called on the server's thread as each webhook post arrives, before it is answered.
    void on_webhook(std::function<void(const RecordedRequest&)> observer);

    // A bot text message callback frame.
    static std::string text_callback(const std::string& message_id, const std::string& chat_id,
                                     const std::string& text, const std::string& sender_staff_id,
                                     const std::string& webhook);

    std::vector<RecordedRequest> open_requests() const;
    std::vector<RecordedRequest> webhook_posts() const;
    // Acknowledgement texts received on the stream, in order.
    std::vector<std::string> acks() const;
    std::size_t pings() const;
    // The same, read from messages already in hand (a `ws.wait_until` predicate gets them while the
    // server holds its lock, so it must not call back into the server).
    static std::vector<std::string> acks_in(const std::vector<WsReceived>& received);
    static std::size_t pings_in(const std::vector<WsReceived>& received);
    // Waits until at least `n` acknowledgements, or `n` pings, have arrived.
    bool wait_for_acks(std::size_t n) const;
    bool wait_for_pings(std::size_t n) const;

    HttpServer http;
    WebSocketServer ws;

  private:
    mutable std::mutex mutex_;
    std::string open_body_;
    int open_status_ = 200;
    std::atomic<int> webhook_failures_{0};
    std::atomic<bool> cut_open_{false};
    std::atomic<int> webhook_cuts_{0};
    std::function<void(const RecordedRequest&)> webhook_observer_;
};

}  // namespace fakes
