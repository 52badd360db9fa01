// The field rules of a scheduled task, the task operations of the settings view (create, update,
// delete) and the one-line form "/cron <expression> | <message>". Every change runs under the store
// lock from load to save; a refused change writes nothing.
#include <algorithm>

#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace scheduler {

namespace {

// The pieces between runs of white space.
std::vector<std::string> words_of(std::string_view text) {
    // Decodes one character at a time but copies its original bytes, from `at` up to where the
    // decoder left `pos`. White space is Unicode's, so an ideographic space (U+3000) separates
    // cron fields as a plain blank does.
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::string current;
    while (pos < text.size()) {
        std::size_t at = pos;
        char32_t c = util::decode_utf8(text, pos);
        if (util::is_unicode_white_space(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(at, pos - at));
        }
    }
    // The last word has no white space after it to push it out.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Joins the half-open range [from, to) with single blanks; `to` must not exceed the number of
// words, and an empty range gives an empty text.
std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// Removes the first of `prefixes` that `text` starts with.
std::string_view strip_one_prefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    // At most one prefix goes, so "cron:cron:x" becomes "cron:x". A text shorter than the prefix
    // is handled by substr, which cuts the length to what is there.
    for (std::string_view p : prefixes) {
        if (text.substr(0, p.size()) == p) return text.substr(p.size());
    }
    return text;
}

constexpr std::string_view kFieldCountError =
    "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）";
constexpr std::string_view kFormatExample =
    "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）";
constexpr std::string_view kFormatError = "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>";

// The pointer leads into the vector, so it holds only until tasks are added or erased. Ids are
// compared exactly, which is why callers trim theirs first.
ScheduledTask* find_task(ScheduledTaskStore& store, std::string_view id) {
    auto it = std::find_if(store.tasks.begin(), store.tasks.end(),
                           [&](const ScheduledTask& t) { return t.id == id; });
    return it == store.tasks.end() ? nullptr : &*it;
}

}  // namespace

// ---- field rules ----

util::Result<std::string> normalize_prompt(std::string_view text) {
    // Trimmed before it is measured, so surrounding blanks do not count. The limit is in code
    // points, not bytes: 8000 Chinese characters pass although they take about 24000 bytes.
    std::string_view p = util::trim(text);
    if (p.empty()) return util::err("任务消息不能为空");
    if (util::count_code_points(p) > kMaxPromptChars)
        return util::err("任务消息过长，请控制在 " + std::to_string(kMaxPromptChars) + " 字以内");
    // A NUL would be stored and sent to the model, and cuts the text short wherever a C string is
    // made of it.
    if (p.find('\0') != std::string_view::npos) return util::err("任务消息不能包含空字符（U+0000）");
    return std::string(p);
}

std::string derive_title_from_prompt(std::string_view prompt) {
    // Splitting and joining turns line breaks and runs of blanks into single blanks, so the title
    // is one line; it is then cut to 24 code points. A blank prompt yields no words and gets the
    // fixed title.
    std::vector<std::string> words = words_of(prompt);
    std::string title = util::first_code_points(join(words, 0, words.size()), 24);
    return title.empty() ? "未命名定时任务" : title;
}

util::Result<std::string> normalize_title(const std::optional<std::string>& title, std::string_view prompt) {
    // A blank title counts as none given and is derived from the prompt, so clearing the title
    // field is not an error.
    if (title && !util::is_blank(*title)) {
        std::string_view t = util::trim(*title);
        if (util::count_code_points(t) > kMaxTitleChars)
            return util::err("任务标题过长，请控制在 " + std::to_string(kMaxTitleChars) + " 字以内");
        if (t.find('\0') != std::string_view::npos) return util::err("任务标题不能包含空字符（U+0000）");
        return std::string(t);
    }
    return derive_title_from_prompt(prompt);
}

util::Result<std::string> normalize_cron_expression(std::string_view text) {
    // Checks only the number of fields, not their values. "0 9 * * 1" becomes "0 0 9 * * 1", which
    // fires at second 0 of the matching minute. The due selection keys its cache by this result,
    // so expressions that differ only in spacing share one entry.
    std::vector<std::string> words = words_of(text);
    if (words.size() == 5) return "0 " + join(words, 0, 5);
    if (words.size() == 6) return join(words, 0, 6);
    return util::err(std::string(kFieldCountError));
}

util::Result<std::string> normalize_cron(std::string_view text) {
    std::string_view c = util::trim(text);
    if (c.empty()) return util::err("Cron 表达式不能为空");
    if (util::count_code_points(c) > kMaxCronChars)
        return util::err("Cron 表达式过长，请控制在 " + std::to_string(kMaxCronChars) + " 字以内");
    auto widened = VX_TRY(normalize_cron_expression(c));
    // Parsed only to prove it valid. The schedule is dropped and the user's own spelling returned,
    // so the stored text is widened again whenever it is evaluated.
    VX_TRY_PREFIXED("Cron 表达式无效: ", cron::parse(widened));
    return std::string(c);
}

util::Result<std::string> normalize_mode(std::string_view text) {
    // "agent" and an empty mode are accepted as "chat". Other values must give an error, because
    // load_store() uses it to recognise modes it has to leave as written.
    std::string m = util::ascii_lower(util::trim(text));
    if (m.empty() || m == "chat" || m == "agent") return std::string("chat");
    return util::err("mode 仅支持 chat");
}

// ---- operations ----

util::Result<ScheduledTask> create_scheduled_task(const CreateScheduledTaskInput& input) {
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());

    // The prompt comes first, as a missing title is derived from its normalised form. A refusal at
    // any of these steps returns before the save, so the file stays untouched.
    auto prompt = VX_TRY(normalize_prompt(input.prompt));
    auto title = VX_TRY(normalize_title(input.title, prompt));
    auto cron_text = VX_TRY(normalize_cron(input.cron));
    auto mode = VX_TRY(normalize_mode(input.mode));

    // One reading serves both times. Until the first trigger, the due selection counts from
    // `created_at`, so a new task waits for the first match after its creation.
    std::string at = now_text();
    ScheduledTask task;
    task.id = util::uuid_v4();
    task.title = std::move(title);
    task.cron = std::move(cron_text);
    task.prompt = std::move(prompt);
    task.mode = std::move(mode);
    task.enabled = input.enabled;
    task.created_at = at;
    task.updated_at = at;
    store.tasks.push_back(task);
    VX_TRY(save_store(store));
    return task;
}

util::Result<ScheduledTask> update_scheduled_task(std::string_view raw_id,
                                                  const ScheduledTaskChanges& changes) {
    std::string id = util::trim_copy(raw_id);
    if (id.empty()) return util::err("任务 ID 不能为空");
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());
    ScheduledTask* found = find_task(store, id);
    if (found == nullptr) return util::err("定时任务不存在: " + id);

    // Changes go to a copy, so a refused field leaves the loaded store as it was.
    ScheduledTask task = *found;
    // The prompt is handled before the title, so a title derived further down comes from the new
    // prompt.
    if (changes.prompt) {
        task.prompt = VX_TRY(normalize_prompt(*changes.prompt));
    }
    if (changes.cron) {
        task.cron = VX_TRY(normalize_cron(*changes.cron));
    }
    if (changes.mode) {
        task.mode = VX_TRY(normalize_mode(*changes.mode));
    }
    if (changes.enabled) task.enabled = *changes.enabled;
    // A blank new title asks for a derived one. Without a title change the stored title stays,
    // even when the prompt changed, unless it is blank itself.
    if (changes.title) {
        task.title = VX_TRY(normalize_title(changes.title, task.prompt));
    } else if (util::is_blank(task.title)) {
        task.title = derive_title_from_prompt(task.prompt);
    }
    // Set even if no field differs, which moves the task to the front of the list. The run state
    // and any claim are carried over unchanged from the loaded task.
    task.updated_at = now_text();
    *found = task;
    VX_TRY(save_store(store));
    return task;
}

util::Status delete_scheduled_task(std::string_view raw_id) {
    std::string id = util::trim_copy(raw_id);
    if (id.empty()) return util::err("任务 ID 不能为空");
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());
    // A running task can be deleted as well; mark_task_execution_result() then reports that it
    // does not exist. An unknown id returns before the save and writes nothing.
    auto removed = std::erase_if(store.tasks, [&](const ScheduledTask& t) { return t.id == id; });
    if (removed == 0) return util::err("定时任务不存在: " + id);
    return save_store(store);
}

util::Result<ScheduledTask> create_scheduled_task_from_text(std::string_view text) {
    std::string_view line = util::trim(text);
    static constexpr std::string_view kPrefixes[] = {"/cron",        "/schedule",    "创建定时任务",
                                                     "新增定时任务", "添加定时任务", "新建定时任务"};
    std::string_view rest;
    bool matched = false;
    for (std::string_view p : kPrefixes) {
        if (line.substr(0, p.size()) == p) {
            rest = line.substr(p.size());
            matched = true;
            break;
        }
    }
    if (!matched) return util::err("不是定时任务命令");

    // Any run of ":" and "：" after the prefix.
    for (;;) {
        if (rest.substr(0, 1) == ":") {
            rest.remove_prefix(1);
        } else if (rest.substr(0, 3) == "：") {
            // The full-width colon takes three bytes in UTF-8.
            rest.remove_prefix(3);
        } else {
            break;
        }
    }
    rest = util::trim(rest);
    if (rest.empty()) return util::err(std::string(kFormatExample));

    std::string expression;
    std::string message;
    std::size_t bar = rest.find('|');
    std::size_t wide_bar = rest.find("｜");
    if (bar != std::string_view::npos || wide_bar != std::string_view::npos) {
        // The earlier bar splits the line, and later ones belong to the message. A bar that is
        // absent is npos, the largest value, so the minimum picks the other. In "0 9 * * 1 | a|b"
        // the split is at 10 and the message is "a|b".
        std::size_t at = std::min(bar, wide_bar);
        std::size_t width = at == bar ? 1 : std::string_view("｜").size();
        std::string_view before = util::trim(rest.substr(0, at));
        std::string_view after = util::trim(rest.substr(at + width));
        // Trimmed again because a label such as "cron: " leaves a blank behind.
        before = util::trim(strip_one_prefix(before, {"cron:", "cron：", "表达式:", "表达式："}));
        after = util::trim(
            strip_one_prefix(after, {"message:", "message：", "msg:", "msg：", "消息:", "消息："}));
        expression = VX_TRY(normalize_cron(before));
        message = std::string(after);
    } else {
        std::string_view body = util::trim(strip_one_prefix(rest, {"cron:", "cron："}));
        std::vector<std::string> words = words_of(body);
        bool found = false;
        // Without a bar the word count has to decide, and six fields are tried first: in "0 0 9 *
        // * 1 report" a five-field reading would push the "1" into the message. "0 9 * * 1 report"
        // has only six words, too few for six fields and a message, so five are taken.
        for (std::size_t fields : {std::size_t{6}, std::size_t{5}}) {
            if (words.size() < fields + 1) continue;
            auto c = normalize_cron(join(words, 0, fields));
            if (!c) continue;
            expression = std::move(*c);
            // Rebuilt from words, so line breaks and repeated blanks in the message become single
            // blanks; the form with a bar keeps them.
            message = join(words, fields, words.size());
            found = true;
            break;
        }
        if (!found) return util::err(std::string(kFormatError));
    }
    auto prompt = VX_TRY(normalize_prompt(message));

    // Title, mode and enabled keep their defaults, so the title is derived from the prompt. No
    // lock is held here, since create_scheduled_task() takes it itself.
    CreateScheduledTaskInput input;
    input.cron = std::move(expression);
    input.prompt = std::move(prompt);
    return create_scheduled_task(input);
}

}  // namespace scheduler
