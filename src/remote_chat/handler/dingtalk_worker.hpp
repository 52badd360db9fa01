#pragma once
// The DingTalk relay worker: it opens a stream connection (endpoint and ticket), answers the
// platform's frames (bot messages, system pings, disconnect instructions), acknowledges every frame
// that carries a message id, pings every 90 seconds and reconnects after min(n, 27) + 3 seconds.
// Blocking code on one pool thread; a turn runs on a thread of its own so that pings and the stop
// continue meanwhile. The stop watch (or the loss of its senders) ends every wait at once.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "remote_chat/conversation_state.hpp"
#include "remote_chat/handler/relay_turn.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"
#include "remote_chat/protocol/feishu_api.hpp"
#include "remote_chat/runtime.hpp"
#include "util/stop_watch.hpp"

namespace remote_chat::handler {

// The wait between attempts; tests pass one that records the delay.
using RelaySleep = std::function<bool(std::chrono::milliseconds, const util::StopReceiver&)>;

// The delay before attempt n + 1: min(n, 27) + 3 seconds.
std::chrono::seconds dingtalk_reconnect_delay(std::uint32_t count);

// Runs until stopped or cancelled; ends with runtime_mark_stopped unless `task` was cancelled.
void run_relay_worker_dingtalk(RelayWorkerConfig config, util::StopReceiver stop,
                               std::shared_ptr<RelayWorkerTask> task, TurnRunner turn,
                               RelaySleep sleep = sleep_or_stop);

// One bot message; true on every path (an undelivered reply is kept as pending).
bool handle_dingtalk_incoming_message(const protocol::IncomingDingtalkMessage& message,
                                      const RelayWorkerConfig& config, RelayConversationState& state,
                                      const TurnRunner& turn);

}  // namespace remote_chat::handler
