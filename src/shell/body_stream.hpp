#pragma once
// The stream an answer of the application scheme hands WebKit its body through. WebKit reads a
// scheme's stream in pieces and sends each piece to the page's process as one message; a message
// larger than a few KiB does not fit the socket's inline buffer and travels through a shared-memory
// file made, mapped and unmapped for it on both sides. Handing out at most kBodyReadLimit bytes per
// read keeps every piece inline, which moves a large file (the Python runtime's 10 MB module) to the
// page in about half the time. Used on the GTK main thread, like every call into WebKit.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace shell {

// Below the 4096 bytes of an inline message, with room for the message's own fields.
inline constexpr std::size_t kBodyReadLimit = 3840;

// A new stream over `body` (owned by the stream from now on); every read gives at most
// `read_limit` bytes, in order, then 0 at the end. The caller owns the returned reference.
GInputStream* new_body_stream(std::string body, std::size_t read_limit = kBodyReadLimit);

// The same over the first `size` bytes of an open file (the stream owns `fd` and closes it): each
// read is one pread() from the page cache, so a large file is never copied whole into memory.
GInputStream* new_file_body_stream(int fd, std::uint64_t size, std::size_t read_limit = kBodyReadLimit);

}  // namespace shell
