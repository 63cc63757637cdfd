/*
 * Tests sending, receiving and time limits on a stream opened by connect_tcp, with a server
 * coroutine at the other end that handles raw frames. next_timeout has three outcomes: a payload,
 * an error, or an empty optional, which stands for a passed limit as well as for the end of the
 * stream. The cases tell those last two apart by the time the call took. Client and server run on
 * the same io_context and steer each other through captured locals, so waiting has to suspend the
 * coroutine and not block the thread.
 */
#include "libs/zul_common/src/stream.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/zul_common/src/socket_client.h"
#include "tests/support/fixture.h"
#include "tests/zul_common/loopback_peer.h"

namespace zul_common::stream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback::frame_of;
using loopback::pattern;
using loopback::run_bounded;
using Clock = std::chrono::steady_clock;

class StreamTest : public test_support::FreshProcessTest {};

// Suspends the calling coroutine alone, so the other end of the connection goes on running on ctx;
// the polling loops below depend on that.
asio::awaitable<void> pause(asio::io_context& ctx, std::chrono::milliseconds ms) {
  asio::steady_timer timer(ctx, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// A probe's exchange with a rendezvous server, byte-exact both ways.
TEST_F(StreamTest, SendsARendezvousMessageAndReadsOneBack) {
  // Both messages are written out as bytes and not produced by the codec, so a mistake made alike
  // in encoding and decoding would still show.
  const Bytes request_bytes = {0xA2, 0x01, 0x02, 0x08, 0x05};
  const Bytes reply_bytes = {0xAA, 0x01, 0x0E, 0x08, 0xD0, 0x86, 0x03, 0x12, 0x08,
                             0x08, 0x03, 0x12, 0x01, 0x61, 0x12, 0x01, 0x62};
  for (const asio::ip::address& host : {loopback::kV4, loopback::kV6}) {
    SCOPED_TRACE(host.to_string());
    run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
      tcp::acceptor acceptor = loopback::listen_on(ctx, host);
      std::optional<Bytes> received;
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            tcp::socket peer = co_await loopback::accept_one(acceptor);
            // Stored before the reply is written. Once the client holds the reply, received is
            // final and can be compared without a wait.
            received = co_await loopback::read_frame(peer);
            co_await loopback::write_all(peer, frame_of(reply_bytes));
          },
          asio::detached);
      Result<Stream> stream = co_await socket_client::connect_tcp(
          loopback::target_of(acceptor.local_endpoint()), 18000);
      CO_ASSERT(stream.ok());
      const auto request =
          rendezvous::RendezvousMessage::of(rendezvous::TestNatRequest{.serial = 5});
      CO_ASSERT((co_await stream->send(request)).ok());
      std::optional<Result<Bytes>> reply = co_await stream->next_timeout(5000);
      CO_ASSERT(reply && reply->ok());
      EXPECT_EQ(received, request_bytes);
      EXPECT_EQ(**reply, reply_bytes);
      Result<rendezvous::RendezvousMessage> decoded = rendezvous::decode(**reply);
      CO_ASSERT(decoded.ok());
      const auto* response = decoded->get<rendezvous::TestNatResponse>();
      CO_ASSERT(response != nullptr);
      EXPECT_EQ(response->port, 50000);
      CO_ASSERT(response->config_update.has_value());
      EXPECT_EQ(response->config_update->serial, 3);
      EXPECT_EQ(response->config_update->rendezvous_servers, (std::vector<std::string>{"a", "b"}));
    });
  }
}

// A reply that comes after the limit is not lost: the next call returns it, even when part of
// it had already arrived during the call that gave up.
TEST_F(StreamTest, LateReplyArrivesOnTheNextCall) {
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, loopback::kV4);
    // The client raises each flag after the matching call has given up, and the server holds its
    // next writes until then. The order of writes and limits is therefore fixed and does not hang
    // on timing.
    bool first_limit_passed = false;
    bool second_limit_passed = false;
    const Bytes late = frame_of(pattern(1000));
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          while (!first_limit_passed) co_await pause(ctx, std::chrono::milliseconds(1));
          co_await loopback::write_all(peer, frame_of(pattern(5, 9)));
          // These 400 bytes end inside the 1000-byte payload. They may reach the client in the
          // same read as the small frame before them, so what follows a complete frame has to stay
          // buffered for later calls.
          co_await loopback::write_all(peer, std::span(late).first(400));
          while (!second_limit_passed) co_await pause(ctx, std::chrono::milliseconds(1));
          co_await loopback::write_all(peer, std::span(late).subspan(400));
          co_await loopback::write_all(peer, frame_of(pattern(3, 7)));
        },
        asio::detached);
    Result<Stream> stream =
        co_await socket_client::connect_tcp(loopback::target_of(acceptor.local_endpoint()), 18000);
    CO_ASSERT(stream.ok());
    const auto start = Clock::now();
    std::optional<Result<Bytes>> silent = co_await stream->next_timeout(100);
    EXPECT_FALSE(silent.has_value());
    // A call that returned early would have met the end of the stream; lasting the full limit
    // marks this as a time-out.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    first_limit_passed = true;
    // A given-up wait is no error of the stream: the frame that comes after it is handed up.
    std::optional<Result<Bytes>> early = co_await stream->next_timeout(5000);
    CO_ASSERT(early && early->ok());
    EXPECT_EQ(**early, pattern(5, 9));
    // Part of the frame arrives while this call waits; the limit passes before the rest.
    std::optional<Result<Bytes>> partial = co_await stream->next_timeout(100);
    EXPECT_FALSE(partial.has_value());
    second_limit_passed = true;
    std::optional<Result<Bytes>> whole = co_await stream->next_timeout(5000);
    CO_ASSERT(whole && whole->ok());
    // Bytes from before and after the passed limit are joined without loss or repetition.
    EXPECT_EQ(**whole, pattern(1000));
    // One more frame shows that the reader stands at a frame boundary again after the joined one.
    std::optional<Result<Bytes>> next = co_await stream->next_timeout(5000);
    CO_ASSERT(next && next->ok());
    EXPECT_EQ(**next, pattern(3, 7));
  });
}

// Errors and the end of the stream come through unchanged; they are not time-outs.
TEST_F(StreamTest, TransportErrorsAndEndPassThrough) {
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, loopback::kV6);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          const Bytes frame = frame_of(pattern(10));
          // Four bytes hold the header and the start of the ten-byte payload, so the close falls
          // inside a frame. That makes it an error and not a clean end.
          co_await loopback::write_all(peer, std::span(frame).first(4));
          peer.close();
        },
        asio::detached);
    Result<Stream> stream =
        co_await socket_client::connect_tcp(loopback::target_of(acceptor.local_endpoint()), 18000);
    CO_ASSERT(stream.ok());
    std::optional<Result<Bytes>> cut = co_await stream->next_timeout(5000);
    CO_ASSERT(cut && !cut->ok());
    EXPECT_EQ(cut->error().message(), "bytes remaining on stream");
    // Both calls below carry a limit of 5000 ms; if they waited for it, they would take ten
    // seconds together, far past the one second allowed.
    const auto start = Clock::now();
    EXPECT_FALSE((co_await stream->next_timeout(5000)).has_value());
    EXPECT_FALSE((co_await stream->next_timeout(5000)).has_value());
    // The end is reported at once, not after the limit.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  });
}

TEST_F(StreamTest, SendsBytesAsOnePayload) {
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, loopback::kV4);
    std::vector<Bytes> received;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          for (;;) {
            std::optional<Bytes> frame = co_await loopback::read_frame(peer);
            // read_frame yields nothing once the client has closed, which ends the loop.
            if (!frame) co_return;
            received.push_back(*frame);
          }
        },
        asio::detached);
    Result<Stream> stream =
        co_await socket_client::connect_tcp(loopback::target_of(acceptor.local_endpoint()), 18000);
    CO_ASSERT(stream.ok());
    const Bytes bytes = pattern(70);
    CO_ASSERT((co_await stream->send_bytes(bytes)).ok());
    // An empty payload still travels as a frame of its own, so the server must count two.
    CO_ASSERT((co_await stream->send_raw(Bytes())).ok());
    // A send returns when its bytes are written, not when the peer has read them. The bounded wait
    // gives the server time and still lets a lost frame fail the comparison.
    for (int i = 0; i < 1000 && received.size() < 2; ++i) {
      co_await pause(ctx, std::chrono::milliseconds(1));
    }
    EXPECT_EQ(received, (std::vector<Bytes>{pattern(70), Bytes()}));
  });
}

}  // namespace
}  // namespace zul_common::stream
