#pragma once
// Direct access to the runtime's io_context, for modules that use Asio timers or coroutines.
#include <boost/asio/io_context.hpp>

namespace app::runtime {
boost::asio::io_context& io();
}
