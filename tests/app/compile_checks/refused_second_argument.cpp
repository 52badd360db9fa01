// The second of two arguments is read as a number; the handler takes an optional text there.
// refused with: a handler parameter does not match the type its argument spec carries
#include "rows.hpp"

void rows(app::CommandTable& t) {
    t.add_sync("pair", app::args(app::arg::text("a"), app::arg::opt_u32("n")),
               [](const std::string&, const std::optional<std::string>&) -> util::Status { return {}; });
}
