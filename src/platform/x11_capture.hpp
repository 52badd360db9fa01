#pragma once
// The X server's root window as RGB rows. Kept apart (and out of the unity batches) because the
// X headers define macros such as Status, None and Bool.
#include <string>

namespace platform {

enum class RootRead { Read, NoDisplay, NoImage };

// Reads the root window of the display `name` into `rgb` (width × height × 3 bytes, row by row).
RootRead read_root_window(const char* name, std::string& rgb, unsigned& width, unsigned& height);

}  // namespace platform
