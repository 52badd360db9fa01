// The rows of the refused_*.cpp cases done right: they compile.
#include "rows.hpp"

void rows(app::CommandTable& t) {
    using namespace app::arg;
    t.add_sync("set_flag", app::args(boolean("flag")), checks::set_flag);
    t.add_sync("echo", app::args(text("text")), checks::echo);
    t.add_sync("task", app::args(record<checks::TaskRequest>("req")), checks::task);
    // Parameters pair with the specs by position, the app handle included; the text may be taken
    // by value, and opt_u32 matches an optional std::uint32_t.
    t.add_async("pair", app::args(text("a"), opt_u32("n"), app_handle()),
                [](std::string, std::optional<std::uint32_t>, const app::AppHandle&) -> util::Status { return {}; });
    t.add_sync("reply", app::args(opt_record<checks::NoteRequest>("req")),
               [](const std::optional<checks::NoteRequest>&) -> app::Reply<checks::NoteRequest> {
                   // The declared return type turns this error into a Reply; a deduced one would
                   // not.
                   return app::ApiResponse::error_text("x");
               });
}
