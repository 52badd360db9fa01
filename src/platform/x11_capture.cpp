/*
 * Copies the root window of an X display into packed RGB bytes. read_root_window opens its own
 * connection, fetches the window as one image, builds a Channel from each colour mask to convert
 * the pixels, then releases both. On NoDisplay the outputs are untouched; on NoImage the width and
 * height are already set, but rgb is not.
 */
#include "platform/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {

namespace {

// The lowest set bit of a colour mask and its width, to take a channel out of a pixel.
struct Channel {
    int shift = 0;
    unsigned long max = 0;
    explicit Channel(unsigned long mask) {
        if (mask == 0) return;
        while ((mask & 1UL) == 0) {
            mask >>= 1;
            ++shift;
        }
        max = mask;
    }
    char of(unsigned long pixel) const {
        if (max == 0) return 0;
        // Scales a channel of any width to 0..255: mask 0xF800 gives shift 11 and max 31, so 31
        // becomes 255 and 16 becomes 131.
        return static_cast<char>(((pixel >> shift) & max) * 255 / max);
    }
};

}  // namespace

RootRead read_root_window(const char* name, std::string& rgb, unsigned& width, unsigned& height) {
    Display* display = ::XOpenDisplay(name);
    if (display == nullptr) return RootRead::NoDisplay;
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    ::XGetWindowAttributes(display, root, &attributes);
    width = attributes.width > 0 ? static_cast<unsigned>(attributes.width) : 0;
    height = attributes.height > 0 ? static_cast<unsigned>(attributes.height) : 0;
    XImage* shot = width > 0 && height > 0 ? ::XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap)
                                           : nullptr;
    if (shot == nullptr) {
        ::XCloseDisplay(display);
        return RootRead::NoImage;
    }
    const Channel red(shot->red_mask), green(shot->green_mask), blue(shot->blue_mask);
    // Widening before the multiplication keeps the byte count out of 32-bit unsigned arithmetic on
    // 64-bit builds.
    rgb.assign(static_cast<std::size_t>(width) * height * 3, '\0');
    std::size_t at = 0;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(shot, static_cast<int>(x), static_cast<int>(y));
            rgb[at++] = red.of(pixel);
            rgb[at++] = green.of(pixel);
            rgb[at++] = blue.of(pixel);
        }
    XDestroyImage(shot);
    ::XCloseDisplay(display);
    return RootRead::Read;
}

}  // namespace platform
