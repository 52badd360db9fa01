/*
 * Serves an owned string or an open file as a GInputStream whose reads are bounded in size. A new
 * object gets an empty BodyState from its instance init, and the two factory functions then fill
 * in source, size and limit. Synchronous and asynchronous reads share one routine that advances
 * the offset in that state, so the body is handed out once, front to back. Finalizing the object
 * deletes the state, which closes the file.
 */
#include "shell/body_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace shell {

namespace {

// The bytes come from `body`, or from `fd` (owned) when it is open.
struct BodyState {
    std::string body;
    int fd = -1;
    std::uint64_t size = 0;
    // Stays at or below `size`; otherwise `size - offset` would wrap around to a huge count.
    std::uint64_t offset = 0;
    std::size_t read_limit = kBodyReadLimit;

    ~BodyState() {
        if (fd >= 0) close(fd);
    }
};

// GObject allocates instances as zeroed memory and runs no C++ constructor, so the string and the
// descriptor live behind a pointer. `parent` must stay first for the casts to work.
struct BodyStream {
    GInputStream parent;
    BodyState* state;
};

struct BodyStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_INPUT_STREAM)

BodyState& state_of(GInputStream* stream) {
    return *reinterpret_cast<BodyStream*>(stream)->state;
}

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    BodyState& s = state_of(stream);
    // For a body of 10000 bytes, requests of 8192 and a limit of 3840, the reads give 3840, 3840,
    // 2320 and then 0.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(count), s.read_limit, s.size - s.offset}));
    if (n == 0) return 0;
    if (s.fd < 0) {
        std::memcpy(buffer, s.body.data() + s.offset, n);
        s.offset += n;
        return static_cast<gssize>(n);
    }
    ssize_t got;
    // pread takes its position from the state and leaves the descriptor's own position alone; a
    // call interrupted by a signal is repeated.
    do {
        got = pread(s.fd, buffer, n, static_cast<off_t>(s.offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Saved first, because the calls that build the error may change errno.
        const int code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), std::strerror(code));
        return -1;
    }
    // A file cut short under the stream ends the body early rather than reading on forever.
    if (got == 0) s.size = s.offset;
    s.offset += static_cast<std::uint64_t>(got);
    return got;
}

// The bytes are at hand, so the read is done at once; GTask still delivers the result from the
// main loop, as an asynchronous read promises.
void body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                            GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_priority(task, priority);
    GError* error = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
        g_task_return_error(task, error);
    } else {
        const gssize n = body_stream_read(stream, buffer, count, nullptr, &error);
        if (n < 0) g_task_return_error(task, error);
        else g_task_return_int(task, n);
    }
    g_object_unref(task);
}

gssize body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

void body_stream_finalize(GObject* object) {
    delete reinterpret_cast<BodyStream*>(object)->state;
    G_OBJECT_CLASS(body_stream_parent_class)->finalize(object);
}

void body_stream_class_init(BodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = body_stream_finalize;
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = body_stream_read;
    input->read_async = body_stream_read_async;
    input->read_finish = body_stream_read_finish;
}

void body_stream_init(BodyStream* self) {
    self->state = new BodyState();
}

}  // namespace

GInputStream* new_body_stream(std::string body, std::size_t read_limit) {
    auto* stream = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
    stream->state->body = std::move(body);
    stream->state->size = stream->state->body.size();
    // A limit of 0 would make the first read return 0, which a reader takes for the end of the
    // body.
    stream->state->read_limit = std::max<std::size_t>(read_limit, 1);
    return G_INPUT_STREAM(stream);
}

GInputStream* new_file_body_stream(int fd, std::uint64_t size, std::size_t read_limit) {
    auto* stream = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
    stream->state->fd = fd;
    stream->state->size = size;
    stream->state->read_limit = std::max<std::size_t>(read_limit, 1);
    return G_INPUT_STREAM(stream);
}

}  // namespace shell
