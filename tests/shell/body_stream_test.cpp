// The scheme's body stream hands out the whole body in order, never more than its limit per read,
// through both the blocking and the main-loop read, and stops a cancelled read; over a string or an
// open file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "shell/body_stream.hpp"
#include "support/test_env.hpp"

namespace {

// Byte i is (i * 131 + i / 7) mod 256, so bytes 0, 1, 2 and 7 are 0, 131, 6 and 150. With i * 131
// alone the pattern would repeat every 256 bytes; the i / 7 term shifts each such block, so pieces
// swapped or repeated are more likely to show. The body holds zero bytes, hence strings built with
// an explicit length.
std::string sample_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return body;
}

// State of one chain of asynchronous reads, passed to on_read as its data pointer. It must stay in
// place until the loop has quit, because a pending read writes into buffer after the starting call
// has returned.
struct AsyncRead {
    GMainLoop* loop;
    GInputStream* stream;
    std::string got;
    std::size_t largest = 0;
    // Counts only reads that delivered bytes; the last one, which reports the end, is left out.
    std::size_t reads = 0;
    char buffer[8192];
};

// Takes one finished read and starts the next until the body ends. Zero (the end) and -1 (a
// failure) both stop the loop, so a failure shows up in the tests as a got shorter than the body.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<AsyncRead*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n <= 0) {
        g_main_loop_quit(r->loop);
        return;
    }
    // The bytes are copied out before the next read starts, since that read fills the same buffer.
    r->got.append(r->buffer, static_cast<std::size_t>(n));
    r->largest = std::max(r->largest, static_cast<std::size_t>(n));
    ++r->reads;
    // WebKit asks again from inside the callback, as here.
    g_input_stream_read_async(r->stream, r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT, nullptr, on_read,
                              r);
}

}  // namespace

TEST(BodyStream, ReadsGiveTheWholeBodyInPiecesOfAtMostTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t limit;
    };
    // The sizes sit around the limit: nothing at all, a single byte, exactly one full piece, and
    // one byte more, which needs a second read. The last row sets its own limit: 10 bytes at 3 per
    // read take at least four reads.
    const Case cases[] = {{0, shell::kBodyReadLimit},
                          {1, shell::kBodyReadLimit},
                          {shell::kBodyReadLimit, shell::kBodyReadLimit},
                          {shell::kBodyReadLimit + 1, shell::kBodyReadLimit},
                          {1'000'003, shell::kBodyReadLimit},
                          {10, 3}};
    for (const Case& c : cases) {
        const std::string body = sample_body(c.size);
        GInputStream* stream = shell::new_body_stream(body, c.limit);
        std::string got;
        char buffer[8192];
        // Declared outside the loop so that the check after it can tell the end of the body (0)
        // from a failed read (-1).
        gssize n;
        while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
            EXPECT_LE(static_cast<std::size_t>(n), c.limit) << c.size;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(n, 0) << c.size;
        EXPECT_EQ(got, body) << c.size;
        g_object_unref(stream);
    }
    // A read asking for less than the limit gets what it asked for.
    GInputStream* stream = shell::new_body_stream("abcdef", 4);
    char two[2];
    EXPECT_EQ(g_input_stream_read(stream, two, sizeof two, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(two, 2), "ab");
    g_object_unref(stream);
}

TEST(BodyStream, AsynchronousReadsDeliverTheBodyFromTheMainLoop) {
    const std::string body = sample_body(100'000);
    AsyncRead r{};
    r.loop = g_main_loop_new(nullptr, FALSE);
    r.stream = shell::new_body_stream(body);
    // The read is started before the loop runs; its callback is dispatched by the loop, so the
    // quit in on_read cannot come too early.
    g_input_stream_read_async(r.stream, r.buffer, sizeof r.buffer, G_PRIORITY_DEFAULT, nullptr, on_read, &r);
    g_main_loop_run(r.loop);
    EXPECT_EQ(r.got, body);
    EXPECT_LE(r.largest, shell::kBodyReadLimit);
    // The size divided by the limit, rounded up: 10 bytes at a limit of 3 would give (10 + 2) / 3
    // = 4. This expects every read but the last to be full, so the buffer must hold at least one
    // limit's worth.
    EXPECT_EQ(r.reads, (body.size() + shell::kBodyReadLimit - 1) / shell::kBodyReadLimit);
    g_object_unref(r.stream);
    g_main_loop_unref(r.loop);
}

TEST(BodyStream, ACancelledReadFailsAsCancelled) {
    GInputStream* stream = shell::new_body_stream(sample_body(10));
    GCancellable* cancel = g_cancellable_new();
    // Cancelled before the read begins, so the outcome does not depend on timing.
    g_cancellable_cancel(cancel);
    struct Outcome {
        GMainLoop* loop;
        // Starts at a value that differs from the expected -1, so a callback that stored nothing
        // would fail the test.
        gssize n = 1;
        bool cancelled = false;
    } outcome{g_main_loop_new(nullptr, FALSE)};
    char buffer[16];
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* error = nullptr;
            o->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            // Checks the error's domain and code, since -1 alone would also fit any other read
            // failure.
            o->cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            g_main_loop_quit(o->loop);
        },
        &outcome);
    g_main_loop_run(outcome.loop);
    EXPECT_EQ(outcome.n, -1);
    EXPECT_TRUE(outcome.cancelled);
    g_object_unref(cancel);
    g_object_unref(stream);
    g_main_loop_unref(outcome.loop);
}

// The runtime's files are streamed from the open file itself: the same pieces through both reads,
// the file closed with the stream, and a file cut short under the stream ending the body there.
TEST(BodyStream, FileBodyIsReadFromTheFileInPiecesAndClosedWithTheStream) {
    const std::filesystem::path path = testing_rig::home() / "runtime.wasm";
    const std::string body = sample_body(1'000'003);
    testing_rig::write_file(path, body);
    struct Case {
        const char* what;
        std::uint64_t size;  // what the stream is told
        std::size_t expected;
    };
    // The second row promises 1,005,003 bytes of a file that has 1,000,003; the read must end at
    // the file's end without padding. The third has a full file but a told size of 0, so nothing
    // may be delivered.
    const Case cases[] = {{"the whole file", body.size(), body.size()},
                          {"a size past the end: the body ends with the file", body.size() + 5000, body.size()},
                          {"an empty body", 0, 0}};
    for (const Case& c : cases) {
        // Opened anew for each case, because the stream closes the descriptor when it goes.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        AsyncRead r{};
        r.loop = g_main_loop_new(nullptr, FALSE);
        r.stream = shell::new_file_body_stream(fd, c.size);
        g_input_stream_read_async(r.stream, r.buffer, sizeof r.buffer, G_PRIORITY_DEFAULT, nullptr, on_read, &r);
        g_main_loop_run(r.loop);
        EXPECT_EQ(r.got, body.substr(0, c.expected)) << c.what;
        EXPECT_LE(r.largest, shell::kBodyReadLimit) << c.what;
        // F_GETFD succeeds only on an open descriptor, so this shows that reaching the end of the
        // body does not close the file.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.what << ": closed while the stream lives";
        g_object_unref(r.stream);
        // Checked straight after the unref, before anything else can open a file and be given the
        // same number.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": left open after the stream";
        g_main_loop_unref(r.loop);
    }
}
