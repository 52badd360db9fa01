// A record member of a type the reader cannot read.
// refused with: this member type has no JSON reader
#include "rows.hpp"

struct Odd {
    std::optional<int*> where;
};
constexpr auto record_fields(app::RecordTag<Odd>) { return app::table<Odd>("Odd", app::field<&Odd::where>("where")); }

util::Status take(const Odd&) { return {}; }
void rows(app::CommandTable& t) { t.add_sync("odd", app::args(app::arg::record<Odd>("req")), take); }
