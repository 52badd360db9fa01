// A handler answers an envelope or a result, not a bare value.
// refused with: a handler answers util::Result<T>, util::Status, app::Reply<T> or app::ApiResponse
#include "rows.hpp"

void rows(app::CommandTable& t) {
    t.add_sync("count", app::args(), []() { return 3; });
}
