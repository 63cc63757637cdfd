// The thread a network probe runs on: detached, with a single-threaded runtime of its own,
// registered as detached work so that tests can wait for it.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace libkorvel::common {

// Starts a detached thread that runs `task()` on a fresh single-threaded runtime until the
// runtime has no work left, then drops the runtime. The process ends when the thread cannot be
// created.
void spawn_probe_thread(std::function<boost::asio::awaitable<void>()> task);

}  // namespace libkorvel::common
