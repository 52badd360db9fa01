/*
 * Gives the base address of each speech service, read from the environment at each call or else
 * taken from a built-in value, and turns http addresses into websocket ones. The base functions
 * share base_from for cleaning, and overridden likewise treats a blank variable as unset.
 */
#include "config/tts_hosts.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace config::tts_hosts {

namespace {

std::string base_from(const char* variable, std::string_view fallback) {
    const char* v = std::getenv(variable);
    std::string out = v != nullptr ? util::trim_copy(v) : std::string();
    if (out.empty()) out = std::string(fallback);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

bool overridden(std::string_view variable) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(variable).c_str());
    return v != nullptr && !util::is_blank(v);
}

std::string aliyun_token_base() {
    return base_from("VEXALO_ALIYUN_TOKEN_BASE_URL", "https://nls-meta.cn-shanghai.aliyuncs.com");
}
std::string aliyun_tts_base() {
    return base_from("VEXALO_ALIYUN_TTS_BASE_URL", "https://nls-gateway-cn-shanghai.aliyuncs.com");
}
std::string tencent_tts_base() {
    return base_from("VEXALO_TENCENT_TTS_BASE_URL", "https://tts.tencentcloudapi.com");
}
std::string xfyun_tts_base() {
    return base_from("VEXALO_XFYUN_TTS_BASE_URL", "wss://tts-api.xfyun.cn");
}
std::string huawei_sis_base(std::string_view region) {
    std::string base = base_from("VEXALO_HUAWEI_SIS_BASE_URL", "https://sis-ext.{region}.myhuaweicloud.com");
    const std::string_view mark = "{region}";
    // The search resumes behind the inserted region, so a region that itself held the mark could
    // not make it loop forever.
    for (std::size_t p = base.find(mark); p != std::string::npos; p = base.find(mark, p + region.size()))
        base.replace(p, mark.size(), region);
    return base;
}
std::string volcengine_tts_base() {
    return base_from("VEXALO_VOLCENGINE_TTS_BASE_URL", "https://openspeech.bytedance.com");
}
std::string baidu_oauth_base() {
    return base_from("VEXALO_BAIDU_OAUTH_BASE_URL", "https://aip.baidubce.com");
}
std::string baidu_tts_base() {
    return base_from("VEXALO_BAIDU_TTS_BASE_URL", "https://tsn.baidu.com");
}

std::string websocket_form(std::string_view url) {
    if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
    if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
    return std::string(url);
}

}  // namespace config::tts_hosts
