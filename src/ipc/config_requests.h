// The Config request: one configuration value read or written by name. A read is always
// answered with the name and the value (or none); a write is answered only for
// "permanent-password", with "Y" or "N". No value is ever logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Carries out `request` and sends its reply, if any, on `conn`. Runs on the IPC runtime's
// thread; stores made here are awaited without blocking that thread.
boost::asio::awaitable<void> handle_config_request(data::Config request, Connection& conn);

}  // namespace libkorvel::ipc
