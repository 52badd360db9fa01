#pragma once
// JSON types shared by the IPC surface. `Json` is for free-form objects (keys sorted, as the page
// expects of assembled objects); `OrderedJson` keeps the field order of records.
#include <nlohmann/json.hpp>

namespace app {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace app
