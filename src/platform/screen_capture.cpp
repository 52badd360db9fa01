/*
 * Chooses the programs for screenshots and text recognition, and can itself write the X11 root
 * window to a PNG file. When screenshot_command returns nothing, capture_root_window is the way
 * left: it reads the pixels, has encode_png build the whole image in memory and then writes it to
 * a new file. Failures come back as Chinese error texts.
 */
#include "platform/screen_capture.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/programs.hpp"
#include "platform/x11_capture.hpp"

namespace platform {

namespace {

// PNG stores numbers with the highest byte first: 258 becomes the bytes 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, hence the joined `body`. For IHDR the length is 13: two sizes of 4 bytes
// and 5 bytes of settings.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::optional<ProgramStart> screenshot_command(Os os, const std::filesystem::path& image) {
    if (os == Os::Linux && !find_program("screencapture")) return std::nullopt;
    ProgramStart start{"screencapture", {"-x", image.string()}, std::nullopt};
    start.desktop_helper = true;
    return start;
}

std::string encode_png(const std::string& rgb, unsigned width, unsigned height) {
    std::string raw;
    // Each row takes one filter byte plus three bytes per pixel, so a 2 × 2 image needs 2 × 7 = 14
    // bytes.
    raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
    for (unsigned y = 0; y < height; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(rgb, static_cast<std::size_t>(y) * width * 3, static_cast<std::size_t>(width) * 3);
    }
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites
    // `packed_size` with the size really used, and the resize cuts off the unused tail.
    uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    // The explicit length is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter set, no interlace
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", "");
    return out;
}

util::Status capture_root_window(const std::filesystem::path& image) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return util::err("没有可用的图形显示（未设置 DISPLAY），无法截图");
    unsigned width = 0, height = 0;
    std::string rgb;
    // The screen is read before the file is created, so a failed read leaves no empty image
    // behind.
    switch (read_root_window(name, rgb, width, height)) {
        case RootRead::NoDisplay:
            return util::err(std::string("无法连接图形显示 ") + name + "，无法截图");
        case RootRead::NoImage:
            return util::err("读取屏幕图像失败");
        case RootRead::Read:
            break;
    }
    const std::string png = encode_png(rgb, width, height);
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::err(std::string("写入截图失败: ") + std::strerror(errno));
    std::size_t written = 0;
    // One write may take only part of the data, so the loop continues from the count already
    // written and repeats a call that a signal interrupted.
    while (written < png.size()) {
        ssize_t n = ::write(fd, png.data() + written, png.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because close may change errno.
            int e = errno;
            ::close(fd);
            return util::err(std::string("写入截图失败: ") + std::strerror(e));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return util::err(std::string("写入截图失败: ") + std::strerror(errno));
    return {};
}

OcrCommand ocr_command(Os os, const std::filesystem::path& script, const std::filesystem::path& image) {
    OcrCommand ocr{{"swift", {script.string(), image.string()}, std::nullopt}, true};
    // `swift` wins when both exist. The replacement also clears `needs_script`, since tesseract
    // takes the image directly and prints the text to its standard output.
    if (os == Os::Linux && !find_program("swift") && find_program("tesseract"))
        ocr = {{"tesseract", {image.string(), "stdout"}, std::nullopt}, false};
    // Set after the choice, because replacing `ocr` puts this flag back to its default of false.
    ocr.start.desktop_helper = true;
    return ocr;
}

}  // namespace platform
