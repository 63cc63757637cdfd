// The NAT-type test: two connections from one local address and port to two adjacent ports of
// the rendezvous server; the same reported port on both means ASYMMETRIC, different ports
// SYMMETRIC. Servers not reached directly (a proxy, WebSocket) always count as SYMMETRIC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/stream.h"

namespace libkorvel::common {

// True when the servers are reached directly: no proxy setting and "allow-websocket" is not
// exactly "Y". Read afresh from the configuration.
bool is_direct();

// Made around a proxy or options write; when it ends and the direct rule has changed, starts
// the NAT-type test.
class CheckTestNatType {
 public:
  CheckTestNatType() : was_direct_(is_direct()) {}
  ~CheckTestNatType();
  CheckTestNatType(const CheckTestNatType&) = delete;
  CheckTestNatType& operator=(const CheckTestNatType&) = delete;

 private:
  bool was_direct_;
};

// Starts the IPv6 probe, then the NAT-test thread (which ends at once while another runs);
// returns at once.
void test_nat_type();

// One test run on a runtime of its own. True: the type was stored; false: it could not be
// determined. Errors: a failed connection or send.
zul_common::Result<bool> test_nat_type_();

// The next message on `stream` that is not a key exchange (at most two reads, each within
// `timeout_ms`, 18,000 when absent); none on time-out, end, error or an undecodable payload.
boost::asio::awaitable<std::optional<zul_common::rendezvous::RendezvousMessage>>
get_next_nonkeyexchange_msg(zul_common::stream::Stream& stream, std::optional<uint64_t> timeout_ms);

// A duration as the log shows it: "1.5s", "12.5ms", "3µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d);

namespace testing {
// Replaces the pause between attempts (empty restores sleeping the calling thread).
void set_nat_sleep(std::function<void(std::chrono::seconds)> sleep);
}  // namespace testing

}  // namespace libkorvel::common
