// The local IPC server of one channel.
//
// start() runs a single-threaded runtime on the calling thread: it opens the channel's
// listener (listener.h) and accepts connections for ever. On a protected channel
// ("_service", or a postfix beginning with "_uinput_") each connection is admitted or refused
// first (ipc_auth.h); each admitted one gets its own task on the same runtime, which reads one
// message after another and hands each to handle() (handle.h), the next frame read only once
// the previous request is done. On "_service" that task lets configuration sync through and
// nothing else: any other message, or a frame that holds no message, ends the connection.
// Elsewhere a frame that holds no message is skipped.
//
// There is no idle time-out and no limit on connections. Tasks interleave only where they
// wait for socket I/O or a timer; a blocking file write inside handle() holds up all of them.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/result.h"
#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Serves the channel `postfix` on a runtime built here, on the calling thread. Returns only
// when the server fails, with its error (the listener could not be opened). A runtime that
// cannot be built aborts the process after "Failed building the Runtime" on standard error.
Result<void> start(std::string postfix);

// The server body on the runtime it is awaited on: the listener, then the accept loop, which
// never ends. Yields only the listener's error. A failed accept is logged ("Couldn't get
// client: {:?}") and the loop goes on; when the process or the system is out of descriptors
// or memory it first pauses 100 ms, so that the error does not spin the thread.
boost::asio::awaitable<Result<void>> serve(std::string postfix);

// One admitted connection's task: receives and dispatches until the peer closes, a receive
// fails, or (on "_service") a message other than configuration sync or an undecodable frame
// arrives. A reply that cannot be sent does not end it: later replies are dropped, and every
// frame the peer sent before it went away is still served, up to its end of stream.
// Closes the connection when it ends. Memory running out while it reads, decodes or answers
// (std::bad_alloc) ends this connection only, with the warning "ipc '{}' connection closed:
// out of memory"; in the accept loop it drops the peer being admitted like a failed accept.
boost::asio::awaitable<void> serve_connection(Connection conn, std::string postfix);

}  // namespace libkorvel::ipc
