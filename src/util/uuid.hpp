#pragma once
// Random (version 4) UUIDs from the operating system's secure generator.
#include <string>

namespace util {

// Lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

}  // namespace util
