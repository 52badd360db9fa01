// The tools' arguments as read from the model's call, and the texts the tools hand back to it.
#include "tools/arguments.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace tools {

// Units are steps of 1024, so 1536 gives "1.5 KB". The unit is chosen before rounding: 1048575
// bytes is still below the MB step and prints as "1024.0 KB".
std::string format_size(std::uint64_t bytes) {
    char buf[64];
    auto b = static_cast<double>(bytes);
    if (bytes < 1024ULL) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024ULL * 1024) std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
    else if (bytes < 1024ULL * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824.0);
    return buf;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out; it exists because the text is longer than max_bytes.
    // While it is a continuation byte (10xxxxxx) the cut would fall inside a character. For "aé",
    // three bytes, and a limit of 2, it steps back to 1 and gives "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string lossy_utf8(std::string_view bytes) {
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool valid = true;
        // Nothing else in the loop moves pos, so its progress rests on decode_utf8 advancing it,
        // on invalid bytes too.
        char32_t c = util::decode_utf8(bytes, pos, &valid);
        util::append_utf8(out, valid ? c : U'\uFFFD');
    }
    return out;
}

util::Result<std::string> text_arg(const app::Json& args, std::string_view key, bool identifier) {
    if (!args.is_object()) return util::err("缺少参数: " + std::string(key));
    auto it = args.find(key);
    // Nothing is converted: the number 5 gets the same error as a missing key.
    if (it == args.end() || !it->is_string()) return util::err("缺少参数: " + std::string(key));
    std::string value = it->get<std::string>();
    if (identifier && value.find('\0') != std::string::npos)
        return util::err("参数 " + std::string(key) + " 不能包含空字符（U+0000）");
    return value;
}

// A wrong type counts as absent here, so an error means only U+0000 in the text.
util::Result<std::optional<std::string>> optional_text_arg(const app::Json& args, std::string_view key) {
    if (!args.is_object()) return std::optional<std::string>();
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::optional<std::string>();
    std::string value = it->get<std::string>();
    if (value.find('\0') != std::string::npos) return util::err("参数 " + std::string(key) + " 不能包含空字符（U+0000）");
    return std::optional<std::string>(std::move(value));
}

std::optional<bool> bool_arg(const app::Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    // The string "true" is no boolean either; the caller picks the default.
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace tools
