/*
 * Compresses a whole body in one call into a buffer sized for the worst case, then trims the
 * buffer to the bytes produced. The coding name picks zlib's deflate or Brotli's one-shot encoder,
 * and a failure is reported to the running test instead of thrown.
 */
#include "fakes/compressed.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace fakes {

namespace {

// zlib's deflate with the given window bits: 15 + 16 writes the gzip form, 15 the zlib form that
// HTTP's "deflate" names.
std::string zlib_compressed(std::string_view body, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return "";
    }
    // The bound depends on the stream's settings, so it is asked for after `deflateInit2`. With
    // that much room a single Z_FINISH call ends the stream, and no output loop is needed.
    std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string compressed(std::string_view body, std::string_view coding) {
    if (coding == "gzip") return zlib_compressed(body, 15 + 16);
    if (coding == "deflate") return zlib_compressed(body, 15);
    if (coding == "br") {
        std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
        std::size_t size = out.size();
        // `size` goes in as the buffer's capacity and comes back as the length written.
        bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                        body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_TRUE(ok);
        out.resize(ok ? size : 0);
        return out;
    }
    ADD_FAILURE() << "unknown coding " << coding;
    return "";
}

}  // namespace fakes
