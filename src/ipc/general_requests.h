// The general request set of the local protocol: every request other than configuration
// sync, on the channels other than "_service" (which passes configuration sync only).
//
// NOTE: the general request set is not built yet. handle_general_request() takes every such
// request and does nothing with it: no store operation, no reply, the connection stays open.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Carries out one request that is not configuration sync; `conn` is the connection it came
// on, for the reply. Completes when the request has been dealt with. Runs on the IPC
// runtime's thread, inside the connection's task.
boost::asio::awaitable<void> handle_general_request(Data data, Connection& conn);

}  // namespace libkorvel::ipc
