// test_asr_provider_cmd: reads which stored provider to test and in which mode, runs the provider's
// connection test and answers with its verdict.
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "asr/probe.hpp"
#include "commands/asr.hpp"
#include "commands/register.hpp"
#include "commands/test_reply.hpp"

namespace commands::asr {

namespace {

struct TestAsrProviderRequest {
    std::string provider_id;
    std::optional<std::string> mode;
};

util::Result<TestAsrProviderRequest> read_test(const app::Json& v) {
    app::JsonFields f(v, "TestAsrProviderRequest");
    TestAsrProviderRequest r;
    r.provider_id = f.text("provider_id");
    r.mode = f.opt_text("mode");
    if (!f.ok()) return f.error();
    return r;
}

app::ApiResponse test_asr_provider_cmd(const app::Args& a) {
    const auto& req = a.record<TestAsrProviderRequest>(0);
    auto found = find_requested_provider(req.provider_id, req.mode);
    if (!found) return app::ApiResponse::error_text(found.error());
    auto verdict = ::asr::test_provider(found->provider, found->mode);
    if (!verdict) return app::ApiResponse::error_text(verdict.error());
    return app::ApiResponse::success(connection_test_reply(verdict->success, verdict->message,
                                                           verdict->response_text, verdict->error_detail));
}

}  // namespace

}  // namespace commands::asr

namespace commands {

namespace asr {
void register_asr_settings(app::CommandTable& table);
}

void register_asr_commands(app::CommandTable& table) {
    asr::register_asr_settings(table);
    table.add_async("test_asr_provider_cmd",
                    {app::arg::record<asr::TestAsrProviderRequest>("req", asr::read_test)},
                    asr::test_asr_provider_cmd);
}

}  // namespace commands
