// The request dispatcher of the local protocol.
//
// The connection task hands every message it reads to handle() and reads the next frame
// only after handle() has finished, replies included. Configuration sync is served here:
//   - SyncConfig without payload: replies SyncConfig with a copy of CONFIG and with CONFIG2
//     as it stands, written under its read lock. The reply carries the key pair, the password
//     storage and the plain secrets of the records; nothing logs it.
//   - SyncConfig with both records: under the restart guard, replaces and stores both records
//     exactly as received (Config::set, then Config2::set), waits until both files hold them
//     (or a later push), acknowledges with SyncConfig without payload, and only then ends the
//     guard, so the peer has its acknowledgement before any restart request is raised. The
//     guard ends even when the acknowledgement fails or the handling is abandoned while it
//     is being sent.
// Every other variant goes to the general request set (general_requests.h).
//
// A reply that cannot be sent is logged at debug level as a tolerated failure and otherwise
// ignored; the connection then drops every later reply the same way (connection.h) while its
// task goes on serving the frames already sent, so a peer that wrote several requests and
// left without reading still has each of them carried out. Runs on the IPC runtime's thread; the
// file writes of a push run on the store's writer thread (store_writer.h) and never block this one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Carries out one request received on `conn`, which the caller's task owns.
boost::asio::awaitable<void> handle(Data data, Connection& conn);

}  // namespace libkorvel::ipc
