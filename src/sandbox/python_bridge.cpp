// Python runs: the page runs the code and answers through `submit_python_result`; the run waits on
// a one-shot channel registered under its execution id.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "app/events.hpp"
#include "logging/logging.hpp"
#include "sandbox/sandbox.hpp"
#include "util/guarded.hpp"
#include "util/uuid.hpp"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kExecEvent = "sandbox-python-exec";

// One result travels from the page's answer to the waiting run.
struct OneShot {
    // Guards value, sender_dropped and receiver_gone; cv waits on it.
    std::mutex mutex;
    // Both ways of ending the wait set their field under the mutex and then notify here, so a
    // waiter that wakes finds one of them set.
    std::condition_variable cv;
    std::optional<SandboxResult> value;
    bool sender_dropped = false;  // removed from the registry without a result
    bool receiver_gone = false;   // the waiting run has given up
};

// The waiting runs' channels by execution id.
using PythonResultChannels = util::Guarded<std::map<std::string, std::shared_ptr<OneShot>>>;

// Built on first use, which the language makes safe across threads. The map is reached through the
// guard's lock().
PythonResultChannels& python_result_channels() {
    static PythonResultChannels channels;
    return channels;
}

// Callers have already taken the channel out of the registry. Setting the flag under the mutex
// matters: otherwise the waiter could test its condition, miss the change and sleep through the
// notification.
void drop_sender(const std::shared_ptr<OneShot>& channel) {
    {
        std::lock_guard lock(channel->mutex);
        channel->sender_dropped = true;
    }
    channel->cv.notify_all();
}

// Removes the id's entry only while it is still this run's channel.
void remove_if_ours(const std::string& exec_id, const std::shared_ptr<OneShot>& channel) {
    auto senders = python_result_channels().lock();
    auto it = senders->find(exec_id);
    // The pointers are compared, not just the id, so a channel that another run has since put
    // under the same id stays registered.
    if (it != senders->end() && it->second == channel) senders->erase(it);
}

constexpr const char* kLogTarget = "vexalo_work_lib::sandbox";

// Parts of a millisecond are dropped: 1999 microseconds give 1. The steady clock does not run
// backwards, so the difference of a later and an earlier reading fits an unsigned value.
std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Leaves the printed output and the images empty; the caller still has to stamp the time and the
// runtime label.
SandboxResult failure(std::string text, std::int32_t code) {
    SandboxResult r;
    r.stderr = std::move(text);
    r.exit_code = code;
    return r;
}

// The first `n` bytes of `text`, cut back to a character boundary.
std::string byte_prefix(const std::string& text, std::size_t n) {
    // Past this test text[n] exists, so the loop may look at the first byte left out. With three
    // characters of 3 bytes each and n = 8, bytes 8 and 7 are continuation bytes and byte 6 starts
    // a character, so 6 bytes are returned.
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

enum class Waited { Answered, Closed, TimedOut };

// Fills `out` only for Answered. The channel's mutex is held except while sleeping, so the state
// that ends the wait is also the state the return value is chosen from.
Waited wait_for_answer(OneShot& channel, std::uint64_t limit_secs, SandboxResult& out) {
    std::unique_lock lock(channel.mutex);
    auto ready = [&] { return channel.value.has_value() || channel.sender_dropped; };
    const Clock::time_point now = Clock::now();
    // Whole seconds left before the clock's largest value; adding a longer limit to `now` would
    // overflow.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || limit_secs >= static_cast<std::uint64_t>(room)) {
        channel.cv.wait(lock, ready);  // a limit beyond the clock: wait for the page
    } else {
        // The deadline is fixed before sleeping, so spurious wake-ups do not lengthen the wait. A
        // limit of 0 tests the condition and returns at once.
        channel.cv.wait_until(lock, now + std::chrono::seconds(static_cast<std::int64_t>(limit_secs)), ready);
    }
    // The value is looked at before the other outcomes, so an answer stored just as the deadline
    // passes still counts.
    if (channel.value) {
        out = std::move(*channel.value);
        return Waited::Answered;
    }
    // Set under the same lock as the test above: a submit that has already taken the channel from
    // the registry then gets an error instead of storing a result nobody reads.
    channel.receiver_gone = true;
    return channel.sender_dropped ? Waited::Closed : Waited::TimedOut;
}

}  // namespace

// Registers a channel, sends the event, waits, then stamps time and label on whatever came out.
// The measured time starts before registration, so it includes any queueing in the page.
SandboxResult exec_python_code(const app::AppHandle&, const std::string& code, std::uint64_t limit_secs) {
    const std::string exec_id = util::uuid_v4();
    const Clock::time_point started = Clock::now();
    auto channel = std::make_shared<OneShot>();
    {
        // Carries a displaced channel out of the registry's lock, so that its mutex is taken only
        // after that lock is released. The other functions here keep the two locks apart in the
        // same way.
        std::shared_ptr<OneShot> replaced;
        {
            auto senders = python_result_channels().lock();
            // For a new id this inserts a null pointer, so `replaced` stays null and nothing is
            // dropped.
            auto& slot = (*senders)[exec_id];
            replaced = std::move(slot);
            slot = channel;
        }
        if (replaced) drop_sender(replaced);
    }

    // The channel must be registered before the event goes out, or a quick answer would find no
    // run under its id.
    try {
        app::OrderedJson payload = app::OrderedJson::object();
        payload["exec_id"] = exec_id;
        payload["code"] = code;
        // The page's own timer follows this limit, so that a stuck run does not hold the runs queued
        // behind it after this side has given up.
        payload["timeout_secs"] = limit_secs;
        app::emit(kExecEvent, payload);
    } catch (const std::exception& e) {
        // Nobody waits on the channel yet; the call is needed to take the entry out of the
        // registry.
        cleanup_python_channel(exec_id);
        SandboxResult r = failure(std::string("发送 Python 执行事件失败: ") + e.what(), 1);
        r.execution_ms = whole_ms(Clock::now() - started);
        return std::move(r).with_runtime(kPythonUnsentLabel);
    }

    SandboxResult result;
    switch (wait_for_answer(*channel, limit_secs, result)) {
        case Waited::Answered:
            // submit_python_result erased the entry when it took the channel, so there is nothing
            // to remove.
            break;
        case Waited::Closed:
            // Whoever closed the channel had already taken it from the registry; an entry now
            // under this id would belong to another run, and the pointer test keeps it.
            remove_if_ours(exec_id, channel);
            result = failure("Python 执行通道意外关闭，请重试", 1);
            break;
        case Waited::TimedOut:
            // With the entry gone, an answer that comes later is refused as an unknown id.
            remove_if_ours(exec_id, channel);
            result = failure("Python 执行超时（" + std::to_string(limit_secs) + "秒限制）", 124);
            break;
    }
    const Clock::duration took = Clock::now() - started;
    // Overwrites any time the page sent with its answer, so the figure is measured on this side in
    // every case.
    result.execution_ms = whole_ms(took);
    // The run's time in microseconds, for a measurement that needs more than whole milliseconds;
    // the result itself carries whole milliseconds.
    if (logging::enabled(logging::Level::Debug, kLogTarget)) {
        logging::debug(
            kLogTarget, "Python 运行结束",
            {{"exec_id", exec_id},
             {"execution_us", static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(took).count())},
             {"exit_code", static_cast<std::int64_t>(result.exit_code)}});
    }
    return std::move(result).with_runtime(kPythonRuntimeLabel);
}

// Takes the channel out of the registry before delivering, so a second answer for the same id
// finds no entry and gets an error.
util::Status submit_python_result(const std::string& exec_id, SandboxResult result) {
    std::shared_ptr<OneShot> channel;
    {
        auto senders = python_result_channels().lock();
        auto it = senders->find(exec_id);
        if (it != senders->end()) {
            channel = std::move(it->second);
            senders->erase(it);
        }
    }
    if (!channel) return util::err("未找到对应的 Python 执行请求 (exec_id=" + byte_prefix(exec_id, 8) + ")");
    {
        std::lock_guard lock(channel->mutex);
        // Reached when the wait ended after the entry was taken above but before this lock was
        // obtained.
        if (channel->receiver_gone) return util::err("结果通道已关闭，可能已超时");
        channel->value = std::move(result);
    }
    // The local shared pointer keeps the channel alive here even if the woken run has already
    // returned and released its own.
    channel->cv.notify_all();
    return {};
}

// An unknown id is left alone, so calling this twice, or after an answer, does no harm.
void cleanup_python_channel(const std::string& exec_id) {
    std::shared_ptr<OneShot> channel;
    {
        auto senders = python_result_channels().lock();
        auto it = senders->find(exec_id);
        if (it == senders->end()) return;
        channel = std::move(it->second);
        senders->erase(it);
    }
    drop_sender(channel);
}

// ---- reading the page's answer

namespace {

// The member `name` of an object, or element `index` of an array; nullptr when absent.
const app::Json* field(const app::Json& v, const char* name, std::size_t index) {
    // An object is read by name and ignores `index`; anything else is read by position. The
    // pointer refers into `v`, so it must not outlive it.
    if (v.is_object()) {
        auto it = v.find(name);
        return it == v.end() ? nullptr : &*it;
    }
    return index < v.size() ? &v[index] : nullptr;
}

// A JSON null is refused here as not being text, unlike in optional_text.
util::Result<std::string> required_text(const app::Json& v, const char* name, std::size_t index) {
    const app::Json* f = field(v, name, index);
    if (f == nullptr) return util::err(std::string("缺少字段 ") + name);
    if (!f->is_string()) return util::err(std::string("字段 ") + name + " 应为文本");
    return f->get<std::string>();
}

util::Result<std::optional<std::string>> optional_text(const app::Json& v, const char* name,
                                                       std::size_t index) {
    const app::Json* f = field(v, name, index);
    if (f == nullptr || f->is_null()) return std::optional<std::string>();
    if (!f->is_string()) return util::err(std::string("字段 ") + name + " 应为文本或 null");
    return std::optional<std::string>(f->get<std::string>());
}

// field treats whatever is not an object as an array, so this test has to come before the first
// field call on a value.
bool is_record(const app::Json& v) {
    return v.is_object() || v.is_array();
}

// In array form the order is data, mime_type, label; an array of two elements simply has no label.
util::Result<SandboxImage> read_image(const app::Json& v) {
    if (!is_record(v)) return util::err("字段 images 的元素应为对象");
    auto data = VX_TRY(required_text(v, "data", 0));
    auto mime = VX_TRY(required_text(v, "mime_type", 1));
    auto label = VX_TRY(optional_text(v, "label", 2));
    return SandboxImage{std::move(data), std::move(mime), std::move(label)};
}

}  // namespace

util::Result<SandboxResult> read_sandbox_result(const app::Json& value) {
    if (!is_record(value)) return util::err("应为 SandboxResult 对象");
    // The four required values come first, so only the last one or two may be left out. A runtime
    // without a time needs null in the fifth place.
    if (value.is_array() && (value.size() < 4 || value.size() > 6))
        return util::err("SandboxResult 数组应有 4 到 6 个元素");
    SandboxResult r;
    r.stdout = VX_TRY(required_text(value, "stdout", 0));
    r.stderr = VX_TRY(required_text(value, "stderr", 1));

    const app::Json* code = field(value, "exit_code", 2);
    if (code == nullptr) return util::err("缺少字段 exit_code");
    // JSON integers only: 1.5 and 1.0 are floating numbers, and the value must fit 32 bits.
    const bool fits = (code->is_number_unsigned() &&
                       code->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) ||
                      (code->is_number_integer() && !code->is_number_unsigned() &&
                       code->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       code->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    // Non-negative numbers are compared as unsigned, so 4294967295 is refused instead of wrapping
    // to -1, while a real -1 passes through the signed branch.
    if (!fits) return util::err("字段 exit_code 应为 32 位有符号整数");
    r.exit_code = static_cast<std::int32_t>(code->get<std::int64_t>());

    const app::Json* images = field(value, "images", 3);
    if (images == nullptr) return util::err("缺少字段 images");
    // An empty array is fine, but null is refused: this field has no absent form.
    if (!images->is_array()) return util::err("字段 images 应为数组");
    for (const app::Json& item : *images) {
        auto image = VX_TRY(read_image(item));
        r.images.push_back(std::move(image));
    }

    const app::Json* ms = field(value, "execution_ms", 4);
    if (ms != nullptr && !ms->is_null()) {
        // Unsigned numbers pass over their whole 64-bit range; signed ones must not be negative,
        // as the conversion below would turn -1 into a huge time. A floating 12.0 is refused.
        if (!ms->is_number_integer() || (!ms->is_number_unsigned() && ms->get<std::int64_t>() < 0))
            return util::err("字段 execution_ms 应为非负整数或 null");
        r.execution_ms = ms->get<std::uint64_t>();
    }
    r.runtime = VX_TRY(optional_text(value, "runtime", 5));
    return r;
}

}  // namespace sandbox
