/*
 * Runs onboarding as one sequence for both platforms, with the differences held in a constant row
 * of texts and function pointers per platform. Entered values are merged with the stored ones and
 * normalized, the secret is chosen, the platform check runs, and the save comes last. A failing
 * step returns at once, so the order decides which error the user sees and keeps a failed check
 * from touching the store. The stored configuration is seen twice: a snapshot at the start
 * supplies defaults, and the table handed to the save supplies whatever must survive it.
 */
#include "remote_chat/onboarding.hpp"

#include <algorithm>

#include "config/crypto.hpp"
#include "remote_chat/protocol/onboarding_check.hpp"
#include "remote_chat/runtime.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace remote_chat {

namespace {

// Trimmed, blanks and repeats dropped (first kept), at most 100 entries of at most 128 characters.
util::Result<std::vector<std::string>> normalize_allowed_senders(const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& entry : given) {
        std::string id = util::trim_copy(entry);
        // Comparison is on the trimmed text, so " a" and "a" are one entry. Blanks and repeats are
        // skipped before the length test.
        if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
        // The limit counts code points, not bytes: 128 Chinese characters pass although they take
        // 384 bytes in UTF-8.
        if (util::count_code_points(id) > 128) return util::err("允许的发送者 ID 过长，最多 128 字符");
        out.push_back(std::move(id));
    }
    // Counted after repeats are gone: 150 entries of which 60 are repeats leave 90 and pass.
    if (out.size() > 100) return util::err("允许的发送者最多 100 个");
    return out;
}

// One row per platform. Both rows below are filled by position, and many neighbouring fields share
// the type `const char*`, so swapping two texts still compiles; add or move a field in both rows
// together.
struct OnboardPlatform {
    Platform platform;
    const char* key;
    const char* running_text;
    util::Result<std::string> (*normalize_app_id)(const std::optional<std::string>&);
    util::Result<std::string> (*normalize_app_secret)(const std::string&);
    util::Result<std::string> (*normalize_base_url)(const std::optional<std::string>&);
    const char* missing_secret;
    const char* decrypt_prefix;
    const char* encrypt_prefix;
    const char* success;
    util::Result<protocol::OnboardingCheck> (*check)(const std::string&, const std::string&,
                                                     const std::string&);
    bool endpoint_without_query;
    // The stored secret goes only to the address it was verified with.
    const char* moved_secret;
};

const OnboardPlatform kFeishuOnboard{
    Platform::Feishu, "feishu", "飞书远程处理运行中，请先停止后再更新接入配置", &normalize_app_id,
    &normalize_app_secret, &normalize_open_base_url, "请输入飞书 App Secret（首次接入必须填写）",
    "读取已保存 App Secret 失败: ", "加密 App Secret 失败: ",
    "飞书 WebSocket 握手校验成功，配置已保存（长连接将在启动远程处理后建立）",
    &protocol::verify_feishu_websocket,
    // The address's query carries the connection's access key and ticket.
    true,
    "开放平台地址已变更，请重新输入飞书 App Secret（已保存的密钥不会发往新地址）"};

const OnboardPlatform kDingtalkOnboard{Platform::Dingtalk,
                                       "dingtalk",
                                       "钉钉远程处理运行中，请先停止后再更新接入配置",
                                       &normalize_dingtalk_app_id,
                                       &normalize_dingtalk_app_secret,
                                       &normalize_dingtalk_open_base_url,
                                       "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）",
                                       "读取已保存 AppSecret（Client Secret）失败: ",
                                       "加密 AppSecret（Client Secret）失败: ",
                                       "钉钉 Stream 握手校验成功，配置已保存（长连接将在启动远程处理后建立）",
                                       &protocol::verify_dingtalk_stream,
                                       true,
                                       "开放平台地址已变更，请重新输入钉钉 AppSecret（Client Secret）（已保存的密钥不会发往新地址）"};

}  // namespace

util::Result<OnboardingResult> onboard_platform(Platform platform, const OnboardingRequest& req) {
    // Any value other than Feishu takes the DingTalk row, so a third platform needs its own choice
    // here.
    const OnboardPlatform& p = platform == Platform::Feishu ? kFeishuOnboard : kDingtalkOnboard;
    if (current_running_relay_platform() == p.key) return util::err(p.running_text);
    auto previous = VX_TRY(load_saved_config(p.platform));
    const auto& prev = previous;

    // A blank entry falls back to the stored id. With nothing stored either, the normalizer
    // receives no value and decides the outcome.
    std::optional<std::string> given_id;
    if (!util::is_blank(req.app_id))
        given_id = req.app_id;
    else if (prev)
        given_id = prev->app_id;
    auto app_id = VX_TRY(p.normalize_app_id(given_id));

    // Unlike the id, the address falls back only when the field is absent; a present but blank
    // text goes to the normalizer as it is.
    auto base = VX_TRY(p.normalize_base_url(
        req.open_base_url ? req.open_base_url : (prev ? std::optional(prev->open_base_url) : std::nullopt)));

    // An entered secret wins. A blank one reuses the stored secret only if the normalized id
    // equals the stored id: with "a" stored, entering "a" may reuse it, while entering "b" ends in
    // `missing_secret`.
    std::string secret;
    if (!util::is_blank(req.app_secret)) {
        secret = VX_TRY(p.normalize_app_secret(req.app_secret));
    } else if (prev && prev->app_id == app_id) {
        // A new address has not been trusted with the secret: whoever runs it would receive it.
        auto stored_base = p.normalize_base_url(std::optional(prev->open_base_url));
        // The stored address passes through the same normalizer first, so a spelling difference it
        // evens out does not count as a move. A stored address that no longer normalizes counts as
        // moved. Decryption comes after this test.
        if (!stored_base || *stored_base != base) return util::err(p.moved_secret);
        secret = VX_TRY_PREFIXED(p.decrypt_prefix, config::crypto::decrypt_key(prev->encrypted_app_secret));
    } else {
        return util::err(p.missing_secret);
    }
    const std::string mode = normalize_relay_mode(
        req.relay_mode ? req.relay_mode : (prev ? std::optional(prev->relay_mode) : std::nullopt));
    // No value and an empty list differ: the first keeps the stored list, the second clears it.
    // The list is validated before the network check, so a bad entry fails without contacting the
    // platform.
    std::optional<std::vector<std::string>> senders;
    if (req.allowed_sender_ids) {
        senders = VX_TRY(normalize_allowed_senders(*req.allowed_sender_ids));
    }

    // The network check holds no lock: a worker may write its table meanwhile.
    auto checked = VX_TRY(p.check(base, app_id, secret));
    // Encrypting before the save means that a failure here leaves the stored table as it was.
    auto encrypted = VX_TRY_PREFIXED(p.encrypt_prefix, config::crypto::encrypt_key(secret));

    VX_TRY(update_platform_config(p.platform,
                                  [&](std::optional<RelayStoredConfig>& table) -> util::Result<bool> {
                                      // The new table starts from defaults, not from a copy of the
                                      // old one, so a field added to `RelayStoredConfig` is lost
                                      // on onboarding unless it is set or carried over here.
                                      RelayStoredConfig next;
                                      next.app_id = app_id;
                                      next.encrypted_app_secret = encrypted;
                                      next.open_base_url = base;
                                      next.relay_mode = mode;
                                      next.updated_at = util::time_format::rfc3339_utc_now();
                                      // Carried over from `table`, not from `previous`, which was
                                      // loaded before the network check and may be out of date by
                                      // now.
                                      if (table) next.last_connected_at = table->last_connected_at;
                                      if (table) next.unknown_keys = table->unknown_keys;
                                      // A list in the request wins, then the list in the table at
                                      // save time, then an empty one for a first onboarding.
                                      next.allowed_sender_ids = senders ? *senders
                                                                : table ? table->allowed_sender_ids
                                                                        : std::vector<std::string>{};
                                      table = std::move(next);
                                      return true;
                                  }));

    // `base` can be moved out here because the save, whose lambda captured it by reference, has
    // already copied it.
    return OnboardingResult{.message = p.success,
                            .open_base_url = std::move(base),
                            .relay_mode = mode,
                            .endpoint_url = p.endpoint_without_query
                                                ? protocol::url_without_query(checked.endpoint_url)
                                                : checked.endpoint_url,
                            .connection_id = checked.connection_id,
                            .service_id = checked.service_id};
}

}  // namespace remote_chat
