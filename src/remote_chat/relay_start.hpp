#pragma once
// Starting a relay (Feishu or DingTalk): checks the stored settings, settles the relay mode, marks
// the runtime started, spawns the worker on the blocking pool and waits until it reports a stable
// connection; a worker that does not connect is stopped again. Blocks the caller up to 12 s.
#include <optional>
#include <string>

#include "remote_chat/handler/relay_turn.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/result.hpp"

namespace remote_chat {

// The platform's status with start_result "started", or "already_running" when this platform's
// relay runs already; otherwise the Chinese error text (another platform running, settings missing
// or incomplete, a secret that does not decrypt, "远程处理启动失败：" + why the connection failed).
// `mode` absent: the stored relay mode. `turn` answers each relayed message.
util::Result<FeishuRemoteRelayStatusResponse> start_relay(Platform platform,
                                                          const std::optional<std::string>& mode,
                                                          handler::TurnRunner turn);

}  // namespace remote_chat
