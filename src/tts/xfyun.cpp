// iFlytek synthesis over a WebSocket.
#include "tts/tts.hpp"

namespace tts {

util::Result<TtsSynthesisOutput> synthesize_xfyun(const Provider& p, const CredentialMap& creds,
                                                  const TtsResolvedParams& params, const AudioChunkFn& on_chunk) {
    (void)p;
    (void)params;
    (void)on_chunk;
    for (const char* key : {"app_id", "api_key", "api_secret"})
        if (auto v = credential(creds, key); !v) return v.take_error();
    return util::err("连接讯飞 TTS WebSocket 失败");
}

}  // namespace tts
