#pragma once
// The Feishu relay worker: it keeps one long connection alive while the relay runs (endpoint,
// handshake, pings, frames, acknowledgements), reconnects with the platform's delays and limit,
// and answers each user message with one chat turn and a reply. Blocking code on one pool thread;
// a turn runs on a thread of its own so that pings continue meanwhile. The stop watch (or the
// loss of its senders) ends every wait at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_chat/conversation_state.hpp"
#include "remote_chat/handler/relay_turn.hpp"
#include "remote_chat/protocol/feishu_api.hpp"
#include "remote_chat/protocol/feishu_events.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/ws_runtime_config.hpp"
#include "util/stop_watch.hpp"

namespace remote_chat::handler {

// Runs until stopped, cancelled or at the platform's reconnect limit; ends with
// runtime_mark_stopped unless `task` was cancelled.
void run_relay_worker(RelayWorkerConfig config, util::StopReceiver stop,
                      std::shared_ptr<RelayWorkerTask> task, TurnRunner turn);

// One message: true when settled (answered now or earlier), false when the platform should push it
// again.
bool handle_incoming_message(const protocol::IncomingUserMessage& message, const RelayWorkerConfig& config,
                             RelayConversationState& state, const TurnRunner& turn);

// Whether one of a sender's ids equals an entry of the allow-list of the same kind (both trimmed):
// an entry starting "ou_" is an open id, one starting "on_" a union id, any other a user id.
bool is_sender_allowed(const std::optional<protocol::FeishuSenderIds>& sender,
                       const std::vector<std::string>& allowed);

}  // namespace remote_chat::handler
