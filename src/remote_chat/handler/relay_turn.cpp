#include "remote_chat/handler/relay_turn.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/text.hpp"
#include "util/url.hpp"

namespace remote_chat::handler {

SettledTurn settle_turn(const RelayTurnResult& result, bool sender_allowed) {
    SettledTurn out;
    out.reply = kRelayFallbackReply;
    if (result.ok && result.has_data) {
        out.reply = result.reply;
        out.session_id = result.session_id;
        return out;
    }
    out.local_failed = true;
    const std::string cause = result.error && !util::is_blank(*result.error) ? *result.error : "未知错误";
    if (result.has_data) {
        // A failed turn's answer carries the engine's error text as its reply: same rule as `e`.
        out.reply = sender_allowed ? redact_urls(result.reply) : kRelayFallbackReply;
        out.session_id = result.session_id;
    } else if (!result.ok && result.error) {
        out.reply = sender_allowed ? "抱歉，本地处理失败：" + redact_urls(*result.error) : kRelayFallbackReply;
    }
    out.error = "本地处理失败：" + redact_urls(cause);
    return out;
}

RelayKeepalive relay_keepalive(std::chrono::milliseconds ping_period) {
    using std::chrono::milliseconds;
    if (const char* test = std::getenv(kRelayTestPingVariable); test != nullptr && *test != '\0') {
        char* end = nullptr;
        const long long ms = std::strtoll(test, &end, 10);
        if (end != test && *end == '\0' && ms > 0) return {milliseconds(ms), milliseconds(3 * ms), milliseconds(ms)};
    }
    return {ping_period, 2 * ping_period + std::chrono::seconds(10), std::chrono::seconds(60)};
}

std::string dropped_message_text(const std::string& sender, bool sender_full) {
    return "发送者 " + sender + " 不在允许列表中，" +
           (sender_full ? "其待处理消息已达上限" : "待处理的陌生发送者消息已达上限") + "，本条消息已丢弃";
}

bool sleep_or_stop(std::chrono::milliseconds duration, const util::StopReceiver& stop) {
    if (stop.should_stop()) return true;
    return stop.wait_until(std::chrono::steady_clock::now() + duration);
}

bool is_listed_sender(const std::vector<std::optional<std::string>>& ids, const std::vector<std::string>& allowed) {
    for (const auto& id : ids) {
        if (!id || util::is_blank(*id)) continue;
        const std::string mine = util::trim_copy(*id);
        for (const auto& entry : allowed)
            if (util::trim_copy(entry) == mine) return true;
    }
    return false;
}

std::string conversation_key(const std::string& chat_id, bool sender_listed,
                             const std::vector<std::optional<std::string>>& sender_ids) {
    if (sender_listed) return chat_id;
    for (const auto& id : sender_ids)
        if (id && !util::is_blank(*id)) return chat_id + "#" + util::trim_copy(*id);
    return chat_id + "#unknown";
}

std::string redact_urls(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t best = std::string::npos;
        for (const char* scheme : {"http://", "https://", "ws://", "wss://"})
            best = std::min(best, text.find(scheme, pos));
        if (best == std::string::npos) break;
        std::size_t end = best;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"')
            ++end;
        out += text.substr(pos, best - pos);
        out += util::url::redact_query(text.substr(best, end - best));
        pos = end;
    }
    return out + text.substr(std::min(pos, text.size()));
}

ServedWorkEnd run_while_serving(std::function<bool()> work, const util::StopReceiver& stop,
                                const std::function<bool()>& stop_now,
                                const std::function<std::chrono::steady_clock::time_point()>& next_tick,
                                const std::function<std::optional<std::string>()>& tick) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool result = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        const bool result = work();
        std::lock_guard lock(shared->mutex);
        shared->result = result;
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    auto sub = stop.on_change([shared] {
        std::lock_guard lock(shared->mutex);
        shared->cv.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            shared->cv.wait_until(lock, next_tick(), [&] { return shared->done || stop_now(); });
            if (shared->done) return {ServedWorkEnd::Kind::Done, shared->result, {}};
        }
        if (stop_now()) return {ServedWorkEnd::Kind::Stopped, false, {}};
        if (auto failed = tick()) return {ServedWorkEnd::Kind::TickFailed, false, *failed};
    }
}

}  // namespace remote_chat::handler
