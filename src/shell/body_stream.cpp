#include "shell/body_stream.hpp"

#include <algorithm>
#include <cstring>

namespace shell {

namespace {

struct BodyState {
    std::string body;
    std::size_t offset = 0;
    std::size_t read_limit = kBodyReadLimit;
};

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

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
    BodyState& s = state_of(stream);
    const std::size_t n = std::min({static_cast<std::size_t>(count), s.read_limit, s.body.size() - s.offset});
    if (n > 0) std::memcpy(buffer, s.body.data() + s.offset, n);
    s.offset += n;
    return static_cast<gssize>(n);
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
        g_task_return_int(task, body_stream_read(stream, buffer, count, nullptr, nullptr));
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
    stream->state->read_limit = std::max<std::size_t>(read_limit, 1);
    return G_INPUT_STREAM(stream);
}

}  // namespace shell
