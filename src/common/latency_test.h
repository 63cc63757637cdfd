// The rendezvous-server latency test: how long a connection to each configured server takes,
// handed to the configuration store, which keeps the fastest one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace libkorvel::common {

inline constexpr int32_t kRendezvousPort = 21116;

// `host` with ":port" added unless it carries a port: an IPv6 address (as the system's parser
// reads it) is put in brackets first; a bracketed address with a port, or any other text with
// a colon, comes back unchanged.
std::string check_port(std::string_view host, int32_t port);

// Starts the test on a detached thread with its own single-threaded runtime; returns at once.
// While a test runs, a further start does nothing, so two tests never share one result table.
void test_rendezvous_server();

// The test itself: with two servers or more, connects to all of them at once, records each
// latency (microseconds, -1 when not reached) under the server text as listed, then empties
// the table of results.
boost::asio::awaitable<void> test_rendezvous_server_();

namespace testing {
// Replaces the server list the test takes (empty restores Config::get_rendezvous_servers).
void set_rendezvous_servers(std::vector<std::string> servers);
}  // namespace testing

}  // namespace libkorvel::common
