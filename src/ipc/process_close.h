// The Close request: the process ends, and in the main process the application is started
// anew after a pause.
//
// In the main process, Close takes the main channel's socket away (only while the pid file
// beside it names this process, so a listener that has taken the channel over keeps it),
// pauses 1.5 s, asks the platform's application backend to start the bundle
// "/Applications/<name>.app" again, pauses 0.3 s, asks it to end the application object and
// ends the process with status 255. The pauses are timers of the IPC runtime: other
// connections are served meanwhile. Any other process ends at once with status 255, a server
// process ("--server") after turning privacy mode off.
//
// Only the first Close of a process does anything: a second one, arriving during the pauses,
// returns at once, so the application is started once.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace libkorvel::ipc {

// Carries out Close. Returns only for a Close that found another one already under way;
// otherwise the process ends inside. Runs on the IPC runtime's thread.
boost::asio::awaitable<void> close_process();

// Writes out the log and ends the process with status 255, without running static
// destructors (detached threads may still use process-wide values).
[[noreturn]] void end_process();

// Removes the main channel's socket when the pid file beside it names this process; true
// when it did.
bool remove_own_main_socket();

}  // namespace libkorvel::ipc
