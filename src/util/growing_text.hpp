#pragma once
// Appending to a text that grows long while it is received, such as a streamed answer. A long
// text outgrows its buffer by moving into one eight times the size: room not yet written takes
// address space but no memory, and fewer moves mean fewer bytes copied and fewer fresh pages
// touched (all moves together copy less than a seventh of the text, against about all of it when
// the buffer doubles). The old buffer's pages are handed back to the system as soon as they have
// been copied, so a move holds little more than the text itself rather than two copies of it. Any
// thread; the text is the caller's.
#include <string>
#include <string_view>

namespace util {

// `text += piece`, with the growth above once the text is long.
void append_growing(std::string& text, std::string_view piece);

}  // namespace util
