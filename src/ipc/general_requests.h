// The general request set of the local protocol: every request other than configuration
// sync, on the channels other than "_service" (which passes configuration sync only).
//
// A request is answered with at most one reply, of its own variant; a reply that cannot be
// sent is logged at debug level and otherwise ignored. Requests that are not answered get
// nothing back and the connection goes on. No request logs a value: several replies carry
// secrets (the key pair, the proxy password, the values of the Config reads).
//
// Writes store on the runtime's thread without waiting for the disk there: the setters run
// inside a DeferredStores scope and the handler awaits the store before it acknowledges.
// An options write runs, in order: the restart guard and the NAT-test guard are made, the
// privacy-mode implementation is switched when the map names one, the options are stored,
// the acknowledgement is sent, the NAT-test guard ends, the restart guard ends. A proxy write
// stores the setting (none for an empty proxy text) inside a NAT-test guard, raises the
// mediator's restart and logs "socks updated", with no reply. The guards end however the
// handling ends, also when it is abandoned in the middle of a send. Close is process_close.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace libkorvel::ipc {

// Carries out one request that is not configuration sync; `conn` is the connection it came
// on, for the reply. Completes when the request has been dealt with. Runs on the IPC
// runtime's thread, inside the connection's task.
boost::asio::awaitable<void> handle_general_request(Data data, Connection& conn);

}  // namespace libkorvel::ipc
