// The argument reads a bool; the handler takes a text.
// refused with: a handler parameter does not match the type its argument spec carries
#include "rows.hpp"

void rows(app::CommandTable& t) { t.add_sync("echo", app::args(app::arg::boolean("flag")), checks::echo); }
