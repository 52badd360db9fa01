#pragma once
// One long connection of a relay, served the same way for every platform: pings on the platform's
// period, the silence limit, the stop, and the intake queue of messages that wait for their turn
// while what arrives keeps being taken in and answered. The platform says what a ping is, what its
// messages mean and how a served message is acknowledged.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/websocket.hpp"
#include "remote_chat/handler/relay_turn.hpp"
#include "remote_chat/runtime.hpp"
#include "util/result.hpp"
#include "util/stop_watch.hpp"

namespace remote_chat::handler {

// A worker stops on its stop watch or on the cancellation of its task.
struct RelayStop {
    const util::StopReceiver& watch;
    const RelayWorkerTask& task;
    bool now() const { return watch.should_stop() || task.cancelled(); }
};

struct ConnectionEnd {
    bool stopped = false;  // success: the stop, a cancellation or the platform's disconnect instruction
    std::string error;     // otherwise why the connection was lost
};

// A message waiting for its turn: `serve` answers it on a thread of its own (true when settled),
// then `acknowledge` tells the platform how it went (an error text when that send fails).
struct ServedMessage {
    std::function<bool()> serve;
    std::function<std::optional<std::string>(bool settled)> acknowledge;
};

struct ConnectionHandler;
class ConnectionIntake;

// Serves `ws` until the stop, a lost connection or an end from the handler. What has arrived is taken
// in before the next waiting message is served (a bounded burst, so a peer that never pauses cannot
// keep the queue from being served); while a message is served, pings go on and the stop is watched.
ConnectionEnd serve_connection(network::WebSocket& ws, const RelayStop& stop,
                               const ConnectionHandler& handler);

// What a platform's message handler may do with the connection it is served on.
class ConnectionIntake {
  public:
    // Queues the message for its turn (listed senders first). A message refused because its unlisted
    // sender's queue, or the queue of all unlisted senders, is full is counted as ignored and logged,
    // and false comes back: the caller acknowledges it at once, so the platform does not push it again.
    bool queue(ServedMessage message, bool listed, const std::string& sender, const MessageLogIds& ids);
    // The next ping goes out at once (the platform changed its period).
    void ping_now() { next_ping_ = std::chrono::steady_clock::now(); }

  private:
    friend ConnectionEnd serve_connection(network::WebSocket&, const RelayStop&, const ConnectionHandler&);
    RelayServeQueue<ServedMessage> waiting_;
    std::chrono::steady_clock::time_point next_ping_ = std::chrono::steady_clock::now();
};

struct ConnectionHandler {
    // Read at each use: a platform may change its period while connected.
    std::function<RelayKeepalive()> keepalive;
    std::function<util::Status()> send_ping;
    std::string silence_error;  // the peer sent nothing, not even a pong, for the silence limit
    std::string closed_error;   // the peer closed the connection
    std::string receive_error;  // the start of a receive failure's text
    // A text or binary message from the peer. An end ends the connection; a stopped end closes it.
    std::function<std::optional<ConnectionEnd>(const network::WebSocketEvent&, ConnectionIntake&)> on_message;
    // Called when no message waits and none is being served (after the last of a burst, before its
    // acknowledgement, and as the connection ends): where a deferred write of the state is made.
    std::function<void()> on_idle;
};

// A worker's loop of connections until the stop: `attempt` opens and serves one connection (nothing
// when it failed before one was up; it has recorded why), and `wait_to_retry` waits before the next
// attempt (true when the worker ends). Ends with runtime_mark_stopped unless the task was cancelled.
void run_connections(const RelayStop& stop, const std::function<std::optional<ConnectionEnd>()>& attempt,
                     const std::function<bool()>& wait_to_retry);

// The platform's stored relay state, with a log line when it brings conversations back
// ("已恢复 N 个<label>会话上下文").
std::shared_ptr<RelayConversationState> restore_relay_state(const std::string& platform,
                                                            const std::string& label);

}  // namespace remote_chat::handler
