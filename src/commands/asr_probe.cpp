// test_asr_provider_cmd: reads which stored provider to test and in which mode, runs the provider's
// connection test and answers with its verdict.
#include "app/dispatch.hpp"
#include "app/record.hpp"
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

constexpr auto record_fields(app::RecordTag<TestAsrProviderRequest>) {
    using R = TestAsrProviderRequest;
    return app::table<R>("TestAsrProviderRequest", app::field<&R::provider_id>("provider_id"),
                         app::field<&R::mode>("mode"));
}

// Either step can end the command with its own error, so a blank or unknown provider id stops it
// before a test starts. A verdict whose success is false is still a normal reply: the page has to
// read the field, not wait for an error.
util::Result<ConnectionTestReply> test_asr_provider_cmd(const TestAsrProviderRequest& req) {
    auto found = VX_TRY(find_requested_provider(req.provider_id, req.mode));
    auto verdict = VX_TRY(::asr::test_provider(found.provider, found.mode));
    return ConnectionTestReply{verdict.success, verdict.message, verdict.response_text, verdict.error_detail};
}

}  // namespace

}  // namespace commands::asr

namespace commands {

namespace asr {
// Defined in asr_settings.cpp and declared here by hand, so a change to its parameters has to be
// made in both places or the program no longer links.
void register_asr_settings(app::CommandTable& table);
}

void register_asr_commands(app::CommandTable& table) {
    asr::register_asr_settings(table);
    table.add_async("test_asr_provider_cmd", app::args(app::arg::record<asr::TestAsrProviderRequest>("req")),
                    asr::test_asr_provider_cmd);
}

}  // namespace commands
