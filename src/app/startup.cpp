#include "app/startup.hpp"

namespace app {

void prepare_backend() {}

}  // namespace app
