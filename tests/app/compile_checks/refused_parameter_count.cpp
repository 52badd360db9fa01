// The row declares two arguments; the handler takes one.
// refused with: the handler takes another number of parameters than the row declares arguments
#include "rows.hpp"

void rows(app::CommandTable& t) {
    t.add_sync("echo", app::args(app::arg::text("text"), app::arg::boolean("flag")), checks::echo);
}
