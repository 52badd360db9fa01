#pragma once
// The speech vendors' service hosts. Each comes from an environment variable when it is set (so a
// test installation can point every vendor at a local server), else from the vendor's public
// address. Values are origins without a trailing "/".
#include <string>
#include <string_view>

namespace config::tts_hosts {

std::string aliyun_token_base();                       // VEXALO_ALIYUN_TOKEN_BASE_URL
std::string aliyun_tts_base();                         // VEXALO_ALIYUN_TTS_BASE_URL
std::string tencent_tts_base();                        // VEXALO_TENCENT_TTS_BASE_URL
std::string xfyun_tts_base();                          // VEXALO_XFYUN_TTS_BASE_URL (a ws/wss origin)
std::string huawei_sis_base(std::string_view region);  // VEXALO_HUAWEI_SIS_BASE_URL, "{region}" filled
std::string volcengine_tts_base();                     // VEXALO_VOLCENGINE_TTS_BASE_URL
std::string baidu_oauth_base();                        // VEXALO_BAIDU_OAUTH_BASE_URL
std::string baidu_tts_base();                          // VEXALO_BAIDU_TTS_BASE_URL
// Whether the variable of a host is set (the built-in endpoints change only then).
bool overridden(std::string_view variable);

// "http://x" → "ws://x", "https://x" → "wss://x"; other texts unchanged.
std::string websocket_form(std::string_view url);

}  // namespace config::tts_hosts
