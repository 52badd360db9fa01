#pragma once
// The text of a fetched body: its encoding found the way the HTML standard sniffs it (a byte-order
// mark first, then the charset of the Content-Type header, then a <meta> charset declaration in
// the first 1024 bytes, else UTF-8), labels read through the Encoding Standard's table, and the
// bytes decoded with glibc's iconv. Bytes that do not decode become U+FFFD; a byte-order mark is
// not part of the text. No network here; nothing throws.
#include <string>
#include <string_view>

namespace web_tools {

// The Encoding Standard's name for a label ("gb2312" → "GBK", "latin1" → "windows-1252"), labels
// compared after trimming ASCII blanks and ignoring ASCII case; "" for a label it does not list.
std::string encoding_for_label(std::string_view label);

// The encoding the body is decoded with: its Encoding Standard name.
std::string sniff_encoding(std::string_view body, std::string_view content_type);

// The body as UTF-8 text by the sniffed encoding.
std::string decode_page(std::string_view body, std::string_view content_type);

}  // namespace web_tools
