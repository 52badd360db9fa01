#pragma once
// Appending to a text that grows long while it is received, such as a streamed answer. A text
// that passes a megabyte moves once into a buffer of 64 MiB, and one that outgrows that into one
// eight times the size: room not yet written takes address space but no memory, and fewer moves
// mean fewer bytes copied and fewer fresh pages touched (an answer of tens of MB is copied about
// one megabyte's worth in all, against about all of it when the buffer doubles). The old buffer's
// pages are handed back to the system as soon as they have been copied, so a move holds little
// more than the text itself rather than two copies of it. Any thread; the text is the caller's.
#include <string>
#include <string_view>

namespace util {

// `text += piece`, with the growth above once the text is long.
void append_growing(std::string& text, std::string_view piece);

// Room for `extra` more bytes after the text, made the same way; the text is unchanged. For a
// writer that fills the room itself (a decoder writing straight onto the end of the text).
void reserve_growing(std::string& text, std::size_t extra);

}  // namespace util
