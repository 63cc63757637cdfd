// The Config request: one configuration value read or written by name. A read is always
// answered with the name and the value (or none); a write is answered only for
// "permanent-password", with "Y" or "N". No value is ever logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Carries out `request` and sends its reply, if any, on `conn`. Runs on the IPC runtime's
// thread; stores made here are awaited without blocking that thread.
boost::asio::awaitable<void> handle_config_request(data::Config request, Connection& conn);

// The value read as "rendezvous_server": `server`, one comma, then `servers` joined with
// commas (so an empty list leaves the comma last).
std::string rendezvous_server_value(std::string_view server,
                                    const std::vector<std::string>& servers);

}  // namespace libkorvel::ipc
