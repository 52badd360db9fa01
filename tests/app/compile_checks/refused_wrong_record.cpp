// The argument reads one record; the handler takes another.
// refused with: a handler parameter does not match the type its argument spec carries
#include "rows.hpp"

void rows(app::CommandTable& t) {
    t.add_sync("task", app::args(app::arg::record<checks::NoteRequest>("req")), checks::task);
}
