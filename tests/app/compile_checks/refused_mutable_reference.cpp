// A handler may not change the value it was given.
// refused with: a handler parameter does not match the type its argument spec carries
#include "rows.hpp"

void rows(app::CommandTable& t) {
    t.add_sync("echo", app::args(app::arg::text("text")), [](std::string&) -> util::Status { return {}; });
}
