// The listening socket of a channel's server.
//
// new_listener() makes the socket directory safe (ipc_fs.h), decides whether an earlier
// server still answers on the channel, removes a stale socket left by a dead one, binds and
// listens, sets the socket's mode and writes the pid file beside it. It runs once per server
// start, on the runtime that will accept, before the first accept: the file-system calls and
// the process-list snapshot block that thread, the probes wait on it asynchronously (at most
// two, each at most 1,000 ms to connect and 1,000 ms for the answer).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/zul_common/src/result.h"

namespace libkorvel::ipc {

// A bound, listening, non-blocking Unix stream socket registered with the runtime. Dropping
// it closes the socket but leaves the socket file in place.
using Listener = boost::asio::local::stream_protocol::acceptor;

// The listener of the channel `postfix`, or the error that stops the server from starting:
// one of the directory errors of ipc_fs::prepare_parent_dir or of the scrub, or the error of
// binding (the address is in use while an earlier server answers) or of setting the socket's
// mode, each of these two logged at error level first. The stale-socket removal and the pid
// file never stop the start; their failures are logged.
boost::asio::awaitable<zul_common::Result<Listener>> new_listener(std::string postfix);

}  // namespace libkorvel::ipc
