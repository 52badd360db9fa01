#pragma once
// Appending to a text that grows long while it is received, such as a streamed answer. A long
// text outgrows its buffer by moving into one twice the size; here the old buffer's pages are
// handed back to the system as soon as they have been copied, so the move holds little more than
// the text itself rather than two copies of it. Any thread; the text is the caller's.
#include <string>
#include <string_view>

namespace util {

// `text += piece`, with the growth above once the text is long.
void append_growing(std::string& text, std::string_view piece);

}  // namespace util
