/*
 * Turns a model's code call into a sandbox run and the run into a tool answer. Arguments are
 * checked first, and a bad one ends the call with an empty output and an error text before
 * anything runs. A run that fails returns both its output and an error.
 */
#include "engine/sandbox_code.hpp"

#include "config/unified.hpp"
#include "sandbox/sandbox.hpp"
#include "util/text.hpp"
#include "util/excerpt.hpp"

namespace engine {

namespace {

constexpr std::uint64_t kDefaultJsLimitSecs = 30;
constexpr std::uint64_t kDefaultPythonLimitSecs = 60;

tools::ToolResult argument_failure(std::string message) {
    return {"", std::move(message), false};
}

}  // namespace

tools::ToolResult exec_sandbox_code(const app::AppHandle& app, const std::string& arguments) {
    app::Json args;
    try {
        args = app::Json::parse(arguments);
    } catch (const app::Json::exception& e) {
        return argument_failure(std::string("解析参数失败: ") + e.what());
    }
    // The object test comes first because the later lookup of "code" relies on it: arguments such
    // as an array leave the pointer null and return on the next line.
    const app::Json* language = args.is_object() && args.contains("language") ? &args["language"] : nullptr;
    if (language == nullptr || !language->is_string()) return argument_failure("缺少必要参数 language");
    const app::Json* code = args.contains("code") ? &args["code"] : nullptr;
    if (code == nullptr || !code->is_string() || util::is_blank(code->get_ref<const std::string&>()))
        return argument_failure("缺少必要参数 code");

    // Zero selects the language's default: 30 s for JavaScript, 60 s for Python. A setting of 45
    // applies to both.
    const std::uint64_t configured = config::unified::load_config().general.sandbox_timeout_secs;
    const std::string& lang = language->get_ref<const std::string&>();
    const std::string& source = code->get_ref<const std::string&>();
    sandbox::SandboxResult result;
    // Names must match exactly, so "JavaScript" is refused.
    if (lang == "javascript") {
        result = sandbox::exec_js_code(source, configured == 0 ? kDefaultJsLimitSecs : configured);
    } else if (lang == "python") {
        result =
            sandbox::exec_python_code(app, source, configured == 0 ? kDefaultPythonLimitSecs : configured);
    } else {
        return argument_failure("不支持的语言: " + util::excerpt(lang));
    }

    if (result.exit_code == 0) return {result.to_tool_output(), std::nullopt, true};
    // A failed run's output goes to the card and the stored call cut as the model reads it: a run
    // that printed without end until its time ran out keeps no more than that.
    std::string error = result.failure_text();
    // Replaced only after the error text was taken from the untouched result.
    result.stdout = result.printed_before_failure();
    return {result.to_tool_output(), std::move(error), false};
}

}  // namespace engine
