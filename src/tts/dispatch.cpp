// One synthesis with one provider: the text checked, the parameters resolved, the vendor chosen,
// and a text longer than the vendor takes sent in several requests whose audio is joined.
#include "tts/tts.hpp"
#include "util/text.hpp"

namespace tts {

namespace {

using config::types::TtsProviderKind;

// The switch has no default, so a compiler with switch warnings on can point out a provider kind
// added without a case here. The error after it is reached only by a value outside the listed
// kinds.
util::Result<TtsSynthesisOutput> run_vendor(const Provider& p, const CredentialMap& creds,
                                            const TtsResolvedParams& params, const AudioChunkFn& on_chunk) {
    switch (p.provider) {
        case TtsProviderKind::Aliyun:
            return synthesize_aliyun(p, creds, params, on_chunk);
        case TtsProviderKind::Tencent:
            return synthesize_tencent(p, creds, params, on_chunk);
        case TtsProviderKind::Xfyun:
            return synthesize_xfyun(p, creds, params, on_chunk);
        case TtsProviderKind::Huawei:
            return synthesize_huawei(p, creds, params, on_chunk);
        case TtsProviderKind::Volcengine:
            return synthesize_volcengine(p, creds, params, on_chunk);
        case TtsProviderKind::Baidu:
            return synthesize_baidu(p, creds, params, on_chunk);
    }
    return util::err("不支持的 TTS 服务商");
}

// Measures text in the unit the vendor counts: "你好" is 6 in bytes but 2 in code points.
std::size_t units(std::string_view s, bool bytes) {
    return bytes ? s.size() : util::count_code_points(s);
}

bool sentence_end(char32_t c) {
    switch (c) {
        case U'。':
        case U'！':
        case U'？':
        case U'；':
        case U'…':
        case U'.':
        case U'!':
        case U'?':
        case U';':
        case U'\n':
            return true;
        default:
            return false;
    }
}

// Each byte goes through unsigned char first, since a plain char of 0x80 or more could sign-extend
// and spoil the higher bits. Bytes 24 08 00 00 give 0x0824, that is 2084. The caller must make
// sure that four bytes exist at `at`.
std::uint32_t read_le32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void write_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offset of the "data" chunk's bytes in a RIFF/WAVE file, and where its size is written.
std::optional<std::pair<std::size_t, std::size_t>> wav_data(std::string_view s) {
    if (s.size() < 12 || s.substr(0, 4) != "RIFF" || s.substr(8, 4) != "WAVE") return std::nullopt;
    std::size_t at = 12;
    while (at + 8 <= s.size()) {
        std::uint32_t size = read_le32(s, at + 4);
        // A match returns before the declared size is used, so that size is not compared with the
        // bytes present.
        if (s.substr(at, 4) == "data") return std::make_pair(at + 8, at + 4);
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

// The flag beside each number tells split_text how to count: true for UTF-8 bytes, false for code
// points.
TextLimit vendor_text_limit(TtsProviderKind kind) {
    switch (kind) {
        case TtsProviderKind::Aliyun:
            return {300, false};
        case TtsProviderKind::Tencent:
            return {150, false};
        case TtsProviderKind::Huawei:
            return {500, false};
        case TtsProviderKind::Volcengine:
        case TtsProviderKind::Baidu:
            return {1024, true};
        case TtsProviderKind::Xfyun:
            return {2000, false};
    }
    return {2000, false};
}

std::vector<std::string> split_text(std::string_view text, TextLimit limit) {
    std::vector<std::string> out;
    // A limit of 0 means no limit. Text that fits is returned whole and untrimmed, so an empty
    // text still gives one empty piece.
    if (limit.max_units == 0 || units(text, limit.bytes) <= limit.max_units) {
        out.emplace_back(text);
        return out;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        if (units(rest, limit.bytes) <= limit.max_units) {
            out.emplace_back(rest);
            break;
        }
        // Walk characters up to the limit, remembering the last sentence end.
        std::size_t pos = 0, count = 0, cut_at_limit = 0, last_end = 0;
        while (pos < rest.size()) {
            std::size_t start = pos;
            char32_t c = util::decode_utf8(rest, pos);
            // With a byte limit "。" costs 3, so 1024 bytes hold 341 such characters (1023 bytes);
            // otherwise each character costs 1.
            std::size_t add = limit.bytes ? pos - start : 1;
            // By now `pos` is already past the character that did not fit, while `cut_at_limit`
            // still ends at the last one that did. The fallback for a zero cut relies on this to
            // move forward.
            if (count + add > limit.max_units) break;
            count += add;
            cut_at_limit = pos;
            if (sentence_end(c)) last_end = pos;
        }
        // A sentence end wins even when it comes early: with a limit of 300 and the last end after
        // character 120, the piece is 120 characters long. Only a stretch without one is cut at
        // the limit.
        std::size_t cut = last_end > 0 ? last_end : cut_at_limit;
        if (cut == 0) cut = pos;  // one character longer than the limit: send it alone
        std::string piece(util::trim(rest.substr(0, cut)));
        if (!piece.empty()) out.push_back(std::move(piece));
        rest = rest.substr(cut);
        while (!rest.empty() && util::is_blank(rest.substr(0, 1))) rest.remove_prefix(1);
    }
    return out;
}

std::string join_audio(const std::vector<std::string>& pieces, std::string_view format) {
    if (pieces.empty()) return {};
    std::string out = pieces.front();
    // Without a WAV header found here, the pieces are simply appended byte for byte.
    auto first = format == "wav" ? wav_data(out) : std::nullopt;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view next = pieces[i];
        if (first) {
            // Later headers are dropped, as they would otherwise sit among the samples and be
            // played as sound.
            if (auto d = wav_data(next)) next.remove_prefix(d->first);
        }
        out.append(next);
    }
    // The first header still holds the sizes of its own piece. Two files with 44 header bytes and
    // 1000 data bytes each join to 2044 bytes, so the RIFF size becomes 2036 and the data size
    // 2000. Appending leaves the offsets found earlier valid.
    if (first && pieces.size() > 1) {
        write_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
        write_le32(out, first->second, static_cast<std::uint32_t>(out.size() - first->first));
    }
    return out;
}

util::Result<TtsSynthesisOutput> synthesize_with_provider_stream(const Provider& p,
                                                                 const CredentialMap& creds,
                                                                 const TtsSynthesizeInput& input,
                                                                 const AudioChunkFn& on_chunk) {
    if (util::is_blank(input.text)) return util::err("播报文本不能为空");
    TtsResolvedParams params = resolve_params(p, input);
    // Checked again because the resolved text, not the raw input, is what gets sent.
    if (params.text.empty()) return util::err("播报文本不能为空");
    std::vector<std::string> texts = split_text(params.text, vendor_text_limit(p.provider));
    if (texts.size() == 1) return run_vendor(p, creds, params, on_chunk);

    std::vector<std::string> audio;
    TtsSynthesisOutput last;
    for (const std::string& t : texts) {
        TtsResolvedParams part = params;
        part.text = t;
        auto r = VX_TRY(run_vendor(p, creds, part, on_chunk));
        audio.push_back(std::move(r.audio));
        // The audio has been moved out just before, so `last` keeps the other fields of the final
        // piece, and its audio is filled in after the loop.
        last = std::move(r);
    }
    last.audio = join_audio(audio, last.format);
    return last;
}

util::Result<TtsSynthesisOutput> synthesize_with_provider(const Provider& p, const CredentialMap& creds,
                                                          const TtsSynthesizeInput& input) {
    return synthesize_with_provider_stream(p, creds, input, nullptr);
}

}  // namespace tts
