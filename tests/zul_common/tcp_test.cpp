#include "libs/zul_common/src/tcp.h"

#include <fcntl.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/zul_common/src/timeout.h"
#include "tests/support/refused_port.h"
#include "tests/support/run_coroutine.h"
#include "tests/zul_common/loopback_peer.h"

namespace zul_common::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback::frame_of;
using loopback::pattern;
using loopback::run_bounded;
using Clock = std::chrono::steady_clock;

// In milliseconds, and granted to each address tried, not to the connect call as a whole.
constexpr uint64_t kConnectMs = 2000;

// The bytes differ from one another (0xA0, 0xA1 and so on), so a key copied in part or in the
// wrong order would not open what seal produces.
std::array<uint8_t, kKeyBytes> test_key() {
  std::array<uint8_t, kKeyBytes> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// Seals `plain` the way the other end of a connection does for its `counter`-th payload.
Bytes seal(std::span<const uint8_t> plain, uint64_t counter) {
  const auto key = test_key();
  // The nonce comes from the code under test, so comparisons with seal cannot reveal a wrong
  // layout; FirstNonceIsCounterOne checks that separately.
  const auto nonce = Encrypt::nonce(counter);
  // crypto_secretbox_easy writes the tag in front of the ciphertext, so the output is kTagBytes
  // longer than the input, and an empty payload becomes a bare tag. Equal input and counter give
  // equal bytes, which is what lets the tests compare with ==.
  Bytes out(plain.size() + kTagBytes);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
  return out;
}

// Installs a resolver for its own lifetime. The destructor resets to nullptr and not to an earlier
// resolver, so guards must not be nested. The lambdas passed in often capture locals by reference,
// so declare the guard after the variables its lambda uses.
class ResolverGuard {
 public:
  explicit ResolverGuard(testing::Resolver resolver) { testing::set_resolver(std::move(resolver)); }
  ~ResolverGuard() { testing::set_resolver(nullptr); }
};

// ---- Framed TCP over loopback, IPv4 and IPv6 ----

class FramedTcpTest : public ::testing::TestWithParam<asio::ip::address> {};

INSTANTIATE_TEST_SUITE_P(Loopback, FramedTcpTest, ::testing::Values(loopback::kV4, loopback::kV6),
                         [](const auto& info) { return info.param.is_v6() ? "V6" : "V4"; });

TEST_P(FramedTcpTest, FramesTravelBothWays) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    // The header carries the length shifted left by two, so these sizes sit on the edges of its
    // widths: 63 << 2 is 252 and fits one byte, 64 << 2 is 256 and does not; 16383 << 2 is 65532
    // and fits two bytes, 16384 << 2 is 65536 and does not.
    const std::vector<size_t> sizes = {0, 1, 63, 64, 16383, 16384, 300000};
    tcp::endpoint seen_peer;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          seen_peer = peer.remote_endpoint();
          // Echo each frame back byte-exactly, checking its wire form on the way.
          for (size_t i = 0; i < sizes.size(); ++i) {
            std::optional<Bytes> frame = co_await loopback::read_frame(peer);
            // An empty optional compares unequal to the pattern, so a lost connection is recorded
            // as a failure here before the return below leaves the loop.
            EXPECT_EQ(frame, pattern(sizes[i], static_cast<uint8_t>(i)));
            if (!frame) co_return;
            co_await loopback::write_all(peer, frame_of(*frame));
          }
        },
        asio::detached);
    Result<FramedStream> stream = co_await FramedStream::connect(
        loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(stream.ok());
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The echo is awaited before the next frame goes out, so a mismatch belongs to the size just
      // sent.
      CO_ASSERT((co_await stream->send_raw(pattern(sizes[i], static_cast<uint8_t>(i)))).ok());
      std::optional<Result<Bytes>> back = co_await stream->next();
      CO_ASSERT(back && back->ok());
      EXPECT_EQ(**back, pattern(sizes[i], static_cast<uint8_t>(i))) << sizes[i];
    }
    // The recorded address is the local end of the connection, of the target's family.
    EXPECT_EQ(stream->addr(), seen_peer);
    EXPECT_EQ(stream->addr().address(), host);
    // Small frames go out at once.
    EXPECT_EQ(loopback::nodelay_of(stream->addr(), acceptor.local_endpoint()), true);
    // encrypt() is empty as long as no key has been set, so the frames above travelled unsealed.
    EXPECT_FALSE(stream->encrypt().has_value());
  });
}

// How the stream ends decides what next() reports: the bytes the peer sent before closing.
TEST_P(FramedTcpTest, EndOfStreamDependsOnWhatIsBuffered) {
  struct Case {
    const char* name;
    Bytes sent;
    bool error;  // "bytes remaining on stream", else a clean end
  };
  const Bytes whole = frame_of(pattern(5));
  // A complete header counts as taken in, so an end right after it leaves nothing buffered and is
  // clean. The bytes 0x01 0x01 make 257, which is 64 << 2 with 1 in the low bits for a second
  // header byte. A lone 0x01 still waits for that second byte, so it stays buffered and the end is
  // an error, as it is with part of a payload.
  const std::vector<Case> cases = {
      {"between frames", {}, false},
      {"after a one-byte header", {static_cast<uint8_t>(5 << 2)}, false},
      {"after a two-byte header", {0x01, 0x01}, false},  // 64 bytes announced
      {"inside a two-byte header", {0x01}, true},
      {"inside the payload", Bytes(whole.begin(), whole.begin() + 3), true},
      {"one byte short", Bytes(whole.begin(), whole.end() - 1), true},
  };
  const asio::ip::address host = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
      tcp::acceptor acceptor = loopback::listen_on(ctx, host);
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            tcp::socket peer = co_await loopback::accept_one(acceptor);
            Bytes all = whole;  // a first whole frame, then the case's bytes
            all.insert(all.end(), c.sent.begin(), c.sent.end());
            co_await loopback::write_all(peer, all);
            // The client has sent nothing, so no unread bytes are lost here and the close reaches
            // it as a normal end of stream, not as a reset.
            peer.close();
          },
          asio::detached);
      Result<FramedStream> stream = co_await FramedStream::connect(
          loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
      CO_ASSERT(stream.ok());
      std::optional<Result<Bytes>> first = co_await stream->next();
      CO_ASSERT(first && first->ok());
      EXPECT_EQ(**first, pattern(5));
      std::optional<Result<Bytes>> end = co_await stream->next();
      // Both outcomes follow a good first frame, so the difference comes from the leftover bytes
      // alone.
      if (c.error) {
        CO_ASSERT(end && !end->ok());
        EXPECT_EQ(end->error().message(), "bytes remaining on stream");
        EXPECT_EQ(end->error().kind(), ErrorKind::Other);
      } else {
        EXPECT_FALSE(end.has_value());
      }
      // From then on the stream stays ended.
      EXPECT_FALSE((co_await stream->next()).has_value());
      EXPECT_FALSE((co_await stream->next()).has_value());
    });
  }
}

TEST_P(FramedTcpTest, LargestFrameIsAcceptedAndOneByteMoreRefused) {
  const asio::ip::address host = GetParam();
  // 32 MiB, the largest payload next() hands up. Four header bytes could announce far more, so the
  // limit is a rule of the reader and not of the format.
  constexpr size_t kLargest = 33'554'432;
  run_bounded(
      [&](asio::io_context& ctx) -> asio::awaitable<void> {
        tcp::acceptor acceptor = loopback::listen_on(ctx, host);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              tcp::socket peer = co_await loopback::accept_one(acceptor);
              co_await loopback::write_all(peer, frame_of(Bytes(kLargest, 0x5A)));
              // A header announcing one byte more, then some of its payload.
              const uint32_t value = (static_cast<uint32_t>(kLargest + 1) << 2) | 3;
              Bytes header = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
              header.resize(header.size() + 100, 0x11);
              co_await loopback::write_all(peer, header);
              // Stay open: the refusal must come from the header, not from the end of the stream.
              asio::steady_timer hold(ctx, std::chrono::seconds(30));
              // as_tuple makes a cancelled wait return its error code instead of throwing.
              co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        Result<FramedStream> stream = co_await FramedStream::connect(
            loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
        CO_ASSERT(stream.ok());
        std::optional<Result<Bytes>> largest = co_await stream->next();
        CO_ASSERT(largest && largest->ok());
        EXPECT_EQ((*largest)->size(), kLargest);
        // The last byte is checked as well as the size, which shows that the payload was filled to
        // its end.
        EXPECT_EQ((*largest)->back(), 0x5A);
        std::optional<Result<Bytes>> refused = co_await stream->next();
        CO_ASSERT(refused && !refused->ok());
        EXPECT_EQ(refused->error().message(), "Too big packet");
        EXPECT_EQ(refused->error().kind(), ErrorKind::InvalidData);
        // The error is reported once; the call after it yields none.
        EXPECT_FALSE((co_await stream->next()).has_value());
      },
      30000);
}

TEST_P(FramedTcpTest, SecondAddressIsTriedWithItsOwnLimitWhenTheFirstIsSilent) {
  const asio::ip::address host = GetParam();
  // This address neither completes a connection nor refuses it, so the time limit is the one way
  // past it.
  loopback::SilentListener silent(host);
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    std::vector<std::pair<std::string, uint16_t>> asked;
    ResolverGuard guard(
        [&](std::string_view name, uint16_t port) -> Result<std::vector<SocketAddr>> {
          asked.emplace_back(std::string(name), port);
          // The order matters: the silent address has to come first, so that its whole limit is
          // spent before the working one is tried.
          return std::vector<SocketAddr>{silent.endpoint(), acceptor.local_endpoint()};
        });
    // The accepted socket is dropped at once. That does no harm, because the connect has succeeded
    // by then and the test reads nothing from the stream.
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { co_await loopback::accept_one(acceptor); },
        asio::detached);
    constexpr uint64_t kLimitMs = 300;
    const auto start = Clock::now();
    Result<FramedStream> stream =
        co_await FramedStream::connect("rendezvous.test:21116", {}, kLimitMs);
    const auto elapsed = Clock::now() - start;
    CO_ASSERT(stream.ok());
    // Lasting at least 300 ms shows that the first address used up its limit. Success after that
    // shows that the second got a limit of its own and not the remainder of a shared one.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kLimitMs));
    EXPECT_EQ(stream->addr().address(), host);
    // One lookup serves both addresses; moving on to the next one does not ask again.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, uint16_t>>{{"rendezvous.test", 21116}}));
  });
}

TEST_P(FramedTcpTest, EveryAddressFailingNamesTheTarget) {
  const asio::ip::address host = GetParam();
  loopback::SilentListener silent(host);
  run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
    // A port nobody listens on: refused at once.
    test_support::RefusedPort held(host);
    const tcp::endpoint closed = held.endpoint();
    ResolverGuard guard([&](std::string_view, uint16_t) -> Result<std::vector<SocketAddr>> {
      return std::vector<SocketAddr>{silent.endpoint(), closed};
    });
    Result<FramedStream> stream = co_await FramedStream::connect("rendezvous.test:21116", {}, 200);
    CO_ASSERT(!stream.ok());
    EXPECT_EQ(stream.error().message(), "Failed to connect to rendezvous.test:21116");
    // A literal target goes to the resolver never; its failure names the text as written.
    Result<FramedStream> direct =
        co_await FramedStream::connect(loopback::target_of(closed), {}, 200);
    CO_ASSERT(!direct.ok());
    EXPECT_EQ(direct.error().message(), "Failed to connect to " + loopback::target_of(closed));
  });
}

// Port 0 is a port the lookup reads but no server listens on: every address fails. A port
// that does not fit 16 bits fails the lookup.
TEST_P(FramedTcpTest, PortZeroFailsToConnectAndPortsPastTheRangeFailTheLookup) {
  const asio::ip::address host = GetParam();
  std::vector<std::pair<std::string, uint16_t>> asked;
  // Hands back the port it was asked for, so that port 0 reaches the connection attempt. The guard
  // covers the whole table, and asked is emptied before each row.
  ResolverGuard guard([&](std::string_view name, uint16_t port) -> Result<std::vector<SocketAddr>> {
    asked.emplace_back(std::string(name), port);
    return std::vector<SocketAddr>{SocketAddr(host, port)};
  });
  struct Case {
    std::string target;
    std::string error;
    // Empty when the resolver must not be asked, either because the target is a literal address or
    // because its port is refused first.
    std::vector<std::pair<std::string, uint16_t>> looked_up;
  };
  const std::string literal_zero = loopback::target_of(SocketAddr(host, 0));
  const std::string literal_past = literal_zero.substr(0, literal_zero.size() - 1) + "70000";
  // "+0" is read as port 0, as the recorded lookup shows, yet the message repeats the target with
  // its sign as written.
  const std::vector<Case> cases = {
      {literal_zero, "Failed to connect to " + literal_zero, {}},
      {"rendezvous.test:0", "Failed to connect to rendezvous.test:0", {{"rendezvous.test", 0}}},
      {"rendezvous.test:+0", "Failed to connect to rendezvous.test:+0", {{"rendezvous.test", 0}}},
      {"rendezvous.test:65536", "invalid port value", {}},
      {"rendezvous.test:70000", "invalid port value", {}},
      {"rendezvous.test:-1", "invalid port value", {}},
      {literal_past, "invalid port value", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    asked.clear();
    run_bounded([&](asio::io_context&) -> asio::awaitable<void> {
      Result<FramedStream> stream = co_await FramedStream::connect(c.target, {}, 200);
      CO_ASSERT(!stream.ok());
      EXPECT_EQ(stream.error().message(), c.error);
    });
    EXPECT_EQ(asked, c.looked_up);
  }
}

// The NAT test's second connection binds the local address of its first one.
TEST_P(FramedTcpTest, LocalAddressOfAnEarlierConnectionCanBeBoundAgain) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor first_server = loopback::listen_on(ctx, host);
    tcp::acceptor second_server = loopback::listen_on(ctx, host);
    tcp::endpoint seen_by_second;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { co_await loopback::accept_one(first_server); },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(second_server);
          seen_by_second = peer.remote_endpoint();
        },
        asio::detached);
    Result<FramedStream> first = co_await FramedStream::connect(
        loopback::target_of(first_server.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(first.ok());
    // The first connection is still open while the second binds its address. This works because
    // new_socket sets both reuse options and because the two remote ends differ.
    Result<FramedStream> second = co_await FramedStream::connect(
        loopback::target_of(second_server.local_endpoint()), first->addr(), kConnectMs);
    CO_ASSERT(second.ok());
    EXPECT_EQ(second->addr(), first->addr());
    // Both connections stay usable side by side.
    CO_ASSERT((co_await second->send_raw(pattern(3))).ok());
    asio::steady_timer settle(ctx, std::chrono::milliseconds(1));
    // A default endpoint stands for "not accepted yet". The connect can finish before the server
    // coroutine has stored the address, so the test waits for it.
    while (seen_by_second == tcp::endpoint()) {
      co_await settle.async_wait(asio::use_awaitable);
      settle.expires_after(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen_by_second, first->addr());
  });
}

// Every attempt binds the given address, the one after a timed-out attempt included.
TEST_P(FramedTcpTest, EveryAttemptBindsTheGivenLocalAddress) {
  const asio::ip::address host = GetParam();
  loopback::SilentListener silent(host);
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor first_server = loopback::listen_on(ctx, host);
    tcp::acceptor second_server = loopback::listen_on(ctx, host);
    for (tcp::acceptor* acceptor : {&first_server, &second_server}) {
      // The pointer is captured by value because the loop variable is gone before the coroutine
      // ends.
      asio::co_spawn(
          ctx, [acceptor]() -> asio::awaitable<void> { co_await loopback::accept_one(*acceptor); },
          asio::detached);
    }
    Result<FramedStream> first = co_await FramedStream::connect(
        loopback::target_of(first_server.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(first.ok());
    ResolverGuard guard([&](std::string_view, uint16_t) -> Result<std::vector<SocketAddr>> {
      // The first attempt binds the address and runs into its 200 ms limit; the second must be
      // able to bind the same address afterwards.
      return std::vector<SocketAddr>{silent.endpoint(), second_server.local_endpoint()};
    });
    Result<FramedStream> second =
        co_await FramedStream::connect("rendezvous.test:21115", first->addr(), 200);
    CO_ASSERT(second.ok());
    // Had the later attempt skipped the bind, the system would have picked another port and the
    // addresses would differ.
    EXPECT_EQ(second->addr(), first->addr());
  });
}

TEST_P(FramedTcpTest, SealedFramesTravelBothWays) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    std::vector<Bytes> received_raw;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          // Both client frames are read before the replies are written, so received_raw is
          // complete once the client has opened a reply.
          for (int i = 0; i < 2; ++i) {
            std::optional<Bytes> frame = co_await loopback::read_frame(peer);
            if (!frame) co_return;
            received_raw.push_back(*frame);
          }
          // The peer's payloads take the counters 1 to 4 in order of sending. The unsealed third
          // one uses up counter 3 on the receiving side, so the last has to be sealed with 4.
          co_await loopback::write_all(peer, frame_of(seal(pattern(40), 1)));
          co_await loopback::write_all(peer, frame_of(seal(Bytes{}, 2)));
          co_await loopback::write_all(peer, frame_of(Bytes(1, 0x07)));  // one byte, not sealed
          co_await loopback::write_all(peer, frame_of(seal(pattern(9), 4)));
        },
        asio::detached);
    Result<FramedStream> stream = co_await FramedStream::connect(
        loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(stream.ok());
    const auto key = test_key();
    // One call switches on encryption for sending and receiving; each direction has a counter of
    // its own.
    stream->set_key(key);
    CO_ASSERT((co_await stream->send_raw(pattern(10))).ok());
    // An empty payload is sealed too and takes counter 2. It arrives as a bare tag, as the last
    // checks of this test confirm.
    CO_ASSERT((co_await stream->send_raw({})).ok());
    std::optional<Result<Bytes>> opened = co_await stream->next();
    CO_ASSERT(opened && opened->ok());
    EXPECT_EQ(**opened, pattern(40));
    std::optional<Result<Bytes>> empty = co_await stream->next();
    CO_ASSERT(empty && empty->ok());
    EXPECT_TRUE((*empty)->empty());
    // A payload too short to carry a tag was never authenticated: refused, counter stepped.
    std::optional<Result<Bytes>> short_one = co_await stream->next();
    CO_ASSERT(short_one && !short_one->ok());
    EXPECT_EQ(short_one->error().message(), "decryption error");
    EXPECT_EQ(stream->encrypt()->recv_counter(), 3u);
    // Like any error it is reported once: the call after it yields none, the one after that
    // reads on, and the peer's fourth payload opens.
    EXPECT_FALSE((co_await stream->next()).has_value());
    std::optional<Result<Bytes>> fourth = co_await stream->next();
    CO_ASSERT(fourth && fourth->ok());
    EXPECT_EQ(**fourth, pattern(9));
    // Guards the two index accesses that follow.
    CO_ASSERT(received_raw.size() == 2);
    EXPECT_EQ(received_raw[0], seal(pattern(10), 1));
    EXPECT_EQ(received_raw[1], seal(Bytes{}, 2));
    EXPECT_EQ(received_raw[1].size(), kTagBytes);
  });
}

TEST_P(FramedTcpTest, SendTimeLimitBoundsAStalledWrite) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    // Declared outside the server coroutine so that the connection stays open after the accept. If
    // the socket were closed, the write would fail with a reset and not stall.
    std::optional<tcp::socket> held;  // accepted, never read
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { held = co_await loopback::accept_one(acceptor); },
        asio::detached);
    Result<FramedStream> stream = co_await FramedStream::connect(
        loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(stream.ok());
    stream->set_send_timeout(200);
    const auto start = Clock::now();
    // 32u << 20 is 33554432 bytes, more than the socket buffers are expected to take in. Once they
    // are full the write stalls, and the 200 ms limit ends it.
    Result<void> sent = co_await stream->send_raw(Bytes(32u << 20, 1));
    CO_ASSERT(!sent.ok());
    EXPECT_EQ(sent.error().message(), "deadline has elapsed");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  });
}

// Writes to a peer that has gone fail as errors; no signal ends the process.
TEST_P(FramedTcpTest, WritingToAClosedPeerFailsWithoutASignal) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    bool closed = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await loopback::accept_one(acceptor);
          peer.close();
          closed = true;
        },
        asio::detached);
    Result<FramedStream> stream = co_await FramedStream::connect(
        loopback::target_of(acceptor.local_endpoint()), {}, kConnectMs);
    CO_ASSERT(stream.ok());
    asio::steady_timer pause(ctx);
    // Waits until the peer has closed its end, so that the writes below cannot find it still open.
    while (!closed) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    Result<void> sent = Ok();
    // The first write can still succeed: the kernel takes the bytes, and the peer's reset arrives
    // later. The loop goes on until an error shows, for at most 100 writes.
    for (int i = 0; i < 100 && sent.ok(); ++i) sent = co_await stream->send_raw(pattern(1000));
    CO_ASSERT(!sent.ok());
    // Which of the two appears depends on whether the reset or the broken connection is noticed
    // first. Without protection a write to a broken connection would raise SIGPIPE, which ends the
    // process by default.
    EXPECT_TRUE(sent.error().kind() == ErrorKind::BrokenPipe ||
                sent.error().kind() == ErrorKind::ConnectionReset)
        << sent.error().debug();
  });
}

TEST_P(FramedTcpTest, BoxedSocketShutsDownItsSendingSide) {
  const asio::ip::address host = GetParam();
  run_bounded([&](asio::io_context& ctx) -> asio::awaitable<void> {
    tcp::acceptor acceptor = loopback::listen_on(ctx, host);
    tcp::socket client(ctx);
    // No server coroutine is needed: the kernel completes the connection from the listen queue,
    // and accept_one picks it up afterwards.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket peer = co_await loopback::accept_one(acceptor);
    // The boxed stream owns the socket from here on, and client must not be used again.
    BoxedStream boxed = box_stream(std::move(client));
    CO_ASSERT((co_await boxed->write_some(pattern(2))).ok());
    CO_ASSERT((co_await boxed->flush()).ok());
    CO_ASSERT((co_await boxed->shutdown()).ok());
    std::optional<Bytes> frame_bytes = co_await loopback::read_exactly(peer, 2);
    EXPECT_EQ(frame_bytes, pattern(2));
    uint8_t byte = 0;
    // as_tuple delivers the end of the stream as a value in ec; with plain use_awaitable it would
    // be thrown.
    auto [ec, n] =
        co_await peer.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    // The reading side stays open: the peer's bytes still arrive.
    co_await loopback::write_all(peer, pattern(3));
    Bytes in(3);
    Result<size_t> got = co_await boxed->read_some(in);
    CO_ASSERT(got.ok());
    // read_some may return fewer bytes than asked for, so the test relies on the first byte and no
    // more.
    EXPECT_GE(*got, 1u);
    EXPECT_EQ(in[0], pattern(3)[0]);
  });
}

// ---- The stream underneath, replaced ----

// A stream whose reads and writes the test scripts.
class ScriptedStream final : public DuplexStream {
 public:
  std::vector<Result<size_t>> reads;  // consumed from the front; a value is a byte count of 0x00
  // When false, write_some reports zero bytes taken, which is not an error in itself.
  bool accept_writes = true;
  // Lets a test show that next() returned without touching the stream.
  int read_calls = 0;

  // Plays back one scripted result for each call. An empty script reads as zero bytes, which means
  // the end of the stream.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) override {
    ++read_calls;
    if (reads.empty()) co_return size_t{0};
    Result<size_t> next = reads.front();
    reads.erase(reads.begin());
    // The scripted count has to fit into the buffer passed in. Zero bytes are written because a
    // 0x00 byte is a complete frame header announcing an empty payload.
    if (next) std::fill_n(into.begin(), *next, 0);
    co_return next;
  }
  asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) override {
    co_return accept_writes ? from.size() : 0;
  }
  asio::awaitable<Result<void>> flush() override { co_return Ok(); }
  asio::awaitable<Result<void>> shutdown() override { co_return Ok(); }
};

TEST(FramedStreamTest, WriteOfNoBytesFails) {
  run_bounded([](asio::io_context&) -> asio::awaitable<void> {
    auto scripted = std::make_unique<ScriptedStream>();
    scripted->accept_writes = false;
    const SocketAddr recorded(asio::ip::make_address("192.0.2.7"), 4242);
    // The address is stored as given; with no socket underneath, there is nothing to read it from.
    FramedStream stream = from_stream(std::move(scripted), recorded);
    EXPECT_EQ(stream.addr(), recorded);
    Result<void> sent = co_await stream.send_raw(pattern(4));
    CO_ASSERT(!sent.ok());
    EXPECT_EQ(sent.error().message(), "failed to write frame to transport");
    // A transport that takes nothing of a non-empty frame has to end the send. Trying again on
    // zero bytes would never finish.
    EXPECT_EQ(sent.error().kind(), ErrorKind::WriteZero);
  });
}

TEST(FramedStreamTest, ReadErrorIsReportedOnceThenNoneThenReadsAgain) {
  run_bounded([](asio::io_context&) -> asio::awaitable<void> {
    auto owned = std::make_unique<ScriptedStream>();
    // Ownership moves into the stream two lines down, so this plain pointer gives access to the
    // counter and is valid for as long as the stream lives.
    ScriptedStream* scripted = owned.get();
    scripted->reads = {Error::from_errno(ECONNRESET), size_t{1}};  // then the end
    FramedStream stream = from_stream(std::move(owned), SocketAddr());
    std::optional<Result<Bytes>> failed = co_await stream.next();
    CO_ASSERT(failed && !failed->ok());
    EXPECT_EQ(failed->error().kind(), ErrorKind::ConnectionReset);
    EXPECT_FALSE((co_await stream.next()).has_value());
    // The count is still 1, so the empty result came from the stream's own state and not from
    // another read.
    EXPECT_EQ(scripted->read_calls, 1);
    // Reading again: one 0x00 byte is an empty frame.
    std::optional<Result<Bytes>> empty = co_await stream.next();
    CO_ASSERT(empty && empty->ok());
    EXPECT_TRUE((*empty)->empty());
    // The script is used up, so this read returns zero bytes, and with nothing buffered the end is
    // clean.
    EXPECT_FALSE((co_await stream.next()).has_value());
  });
}

// ---- Cipher vectors ----

TEST(EncryptTest, FirstNonceIsCounterOne) {
  const auto nonce = Encrypt::nonce(1);
  EXPECT_EQ(nonce[0], 1);
  for (size_t i = 1; i < nonce.size(); ++i) EXPECT_EQ(nonce[i], 0) << i;
  // Eight different bytes show the order: the lowest byte of the counter comes first, and the
  // ninth byte of the nonce is already zero.
  const auto big = Encrypt::nonce(0x0102030405060708);
  EXPECT_EQ((std::vector<uint8_t>(big.begin(), big.begin() + 9)),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(EncryptTest, SealsWithTheCounterOfEachPayload) {
  Encrypt sender(test_key());
  Bytes empty;
  // enc seals in place and steps the counter before using it, so the first payload goes out under
  // 1, not 0.
  sender.enc(empty);
  EXPECT_EQ(empty.size(), kTagBytes);
  EXPECT_EQ(empty, seal(Bytes{}, 1));
  Bytes some = pattern(100);
  sender.enc(some);
  EXPECT_EQ(some, seal(pattern(100), 2));
  EXPECT_EQ(sender.send_counter(), 2u);
  // Sending leaves the receiving counter alone.
  EXPECT_EQ(sender.recv_counter(), 0u);
}

TEST(EncryptTest, OpensOnlyAuthenticatedPayloads) {
  struct Case {
    size_t size;
  };
  // Too short to hold a tag: every one fails and steps the counter, 0 and 1 bytes included.
  Encrypt receiver(test_key());
  uint64_t expected_counter = 0;
  // 15 is one byte short of a tag. The four failures leave the counter at 4, which is why the next
  // payload is sealed with 5.
  for (size_t size : {0, 1, 2, 15}) {
    Bytes payload = pattern(size);
    Result<void> opened = receiver.dec(payload);
    ++expected_counter;
    ASSERT_FALSE(opened.ok()) << size;
    EXPECT_EQ(opened.error().message(), "decryption error");
    EXPECT_EQ(opened.error().kind(), ErrorKind::Other);
    EXPECT_EQ(receiver.recv_counter(), expected_counter);
  }
  // 16 bytes that verify open to nothing.
  Bytes tag_only = seal(Bytes{}, 5);
  ASSERT_TRUE(receiver.dec(tag_only).ok());
  // dec works in place and removes the tag, so a bare tag leaves an empty buffer.
  EXPECT_TRUE(tag_only.empty());
  // A tampered byte, or the right bytes under another counter, fail.
  Bytes tampered = seal(pattern(20), 6);
  tampered.back() ^= 1;
  EXPECT_FALSE(receiver.dec(tampered).ok());
  // The tampered payload used up counter 6 although it failed, so the receiver now tries 7 and the
  // correct bytes for 6 no longer open. That failure steps it once more, which makes 8 the next
  // counter.
  Bytes stale = seal(pattern(20), 6);
  EXPECT_FALSE(receiver.dec(stale).ok());
  Bytes good = seal(pattern(20), 8);
  ASSERT_TRUE(receiver.dec(good).ok());
  EXPECT_EQ(good, pattern(20));
  EXPECT_EQ(receiver.send_counter(), 0u);
}

TEST(EncryptTest, MovedStateKeepsKeyAndCounters) {
  Encrypt first(test_key());
  Bytes payload = pattern(3);
  first.enc(payload);
  // The moved object has to go on at 2. Starting again at 1 would use the same nonce twice under
  // one key, which breaks the secrecy secretbox gives.
  Encrypt moved(std::move(first));
  Bytes second = pattern(3);
  moved.enc(second);
  EXPECT_EQ(second, seal(pattern(3), 2));
}

// ---- Sockets and lookup ----

TEST(NewSocketTest, BindsTheGivenAddressOrReturnsTheError) {
  asio::io_context ctx;
  // Port 0 asks the system to choose a free port, which is why the port is afterwards expected to
  // be anything but 0.
  Result<tcp::socket> v4 = new_socket(ctx.get_executor(), SocketAddr(loopback::kV4, 0));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->local_endpoint().address(), loopback::kV4);
  EXPECT_NE(v4->local_endpoint().port(), 0);
  // A blocking descriptor could hold up the thread that runs the io_context.
  EXPECT_EQ(::fcntl(v4->native_handle(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  int reuse_port = 0;
  int reuse_addr = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(v4->native_handle(), SOL_SOCKET, SO_REUSEPORT, &reuse_port, &len);
  ::getsockopt(v4->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse_addr, &len);
  // These options let a later socket bind a local address that is still in use. The kernel wants
  // them on the earlier socket too, so new_socket has to set them whether or not the address will
  // be shared.
  EXPECT_EQ(reuse_port, 1);
  EXPECT_EQ(reuse_addr, 1);
  // Keeps the descriptor from being inherited by a program started through exec.
  EXPECT_EQ(::fcntl(v4->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Result<tcp::socket> v6 = new_socket(ctx.get_executor(), SocketAddr(loopback::kV6, 0));
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());
  // An address this machine does not have: the bind error, as the operating system gave it.
  Result<tcp::socket> foreign =
      new_socket(ctx.get_executor(), SocketAddr(asio::ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind(), ErrorKind::AddrNotAvailable);
}

TEST(LookupHostTest, LiteralsNeedNoLookupAndPortsMustBeInRange) {
  std::vector<std::pair<std::string, uint16_t>> asked;
  ResolverGuard guard([&](std::string_view name, uint16_t port) -> Result<std::vector<SocketAddr>> {
    asked.emplace_back(std::string(name), port);
    return std::vector<SocketAddr>{SocketAddr(loopback::kV4, port)};
  });
  struct Case {
    std::string target;
    std::optional<std::string> error;  // none: resolves
    // Set for host names with a usable port; nullopt means that the resolver must not be asked at
    // all.
    std::optional<std::pair<std::string, uint16_t>> looked_up;
    std::string first;  // the first address, in target form
  };
  // lookup_host refuses port 0 as a value, for names and literals alike. FramedStream::connect
  // differs: it lets port 0 through its lookup and fails on connecting, as the port-zero test
  // above shows.
  const std::vector<Case> cases = {
      {"127.0.0.1:21116", {}, {}, "127.0.0.1:21116"},
      {"[::1]:21116", {}, {}, "[::1]:21116"},
      {"[2001:db8::]:80", {}, {}, "[2001:db8::]:80"},
      {"127.0.0.1:65535", {}, {}, "127.0.0.1:65535"},
      {"rs.test:21116", {}, std::pair<std::string, uint16_t>{"rs.test", 21116}, "127.0.0.1:21116"},
      {"rs.test:+80", {}, std::pair<std::string, uint16_t>{"rs.test", 80}, "127.0.0.1:80"},
      {"rs.test", "invalid socket address", {}, ""},
      {"rs.test:0", "invalid port value", {}, ""},
      {"rs.test:70000", "invalid port value", {}, ""},
      {"rs.test:65536", "invalid port value", {}, ""},
      {"rs.test:-1", "invalid port value", {}, ""},
      {"rs.test:", "invalid port value", {}, ""},
      {"127.0.0.1:0", "invalid port value", {}, ""},
      {"127.0.0.1:70000", "invalid port value", {}, ""},
      {"[::1]:0", "invalid port value", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    asked.clear();
    Result<std::vector<SocketAddr>> found = test_support::run(lookup_host(c.target));
    if (c.error) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), *c.error);
      EXPECT_EQ(found.error().kind(), ErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      // Checked before front() is called, which must not be used on an empty vector.
      ASSERT_FALSE(found->empty());
      EXPECT_EQ(loopback::target_of(found->front()), c.first);
    }
    if (c.looked_up) {
      EXPECT_EQ(asked, (std::vector<std::pair<std::string, uint16_t>>{*c.looked_up}));
    } else {
      // This also covers the rows with an error: a bad port or a missing one is refused before the
      // resolver is called.
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(LookupHostTest, ResolverErrorIsReturnedUnchanged) {
  ResolverGuard guard([](std::string_view, uint16_t) -> Result<std::vector<SocketAddr>> {
    return Error::msg("failed to lookup address information: Name or service not known");
  });
  Result<std::vector<SocketAddr>> found = test_support::run(lookup_host("nowhere.test:1"));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(),
            "failed to lookup address information: Name or service not known");
  run_bounded([](asio::io_context&) -> asio::awaitable<void> {
    // connect passes a failed lookup on unchanged; the "Failed to connect to" message is kept for
    // addresses that were found and tried.
    Result<FramedStream> stream = co_await FramedStream::connect("nowhere.test:1", {}, 100);
    CO_ASSERT(!stream.ok());
    EXPECT_EQ(stream.error().message(),
              "failed to lookup address information: Name or service not known");
  });
}

// A caller's limit that passes while the resolver still runs ends the wait at the limit; the
// abandoned lookup finishes on its worker unseen, and the process goes on.
TEST(LookupHostTest, ALimitThatPassesDuringTheLookupEndsTheWaitAtIt) {
  // The lambda captures nothing, and has to stay that way: an abandoned lookup can still be
  // running it after the locals of this test are gone.
  ResolverGuard guard([](std::string_view, uint16_t port) -> Result<std::vector<SocketAddr>> {
    // Really blocks its thread. If it ran on the thread of the io_context, the one-second limit
    // could not fire until the sleep was over.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::vector<SocketAddr>{SocketAddr(loopback::kV4, port)};
  });
  run_bounded([](asio::io_context&) -> asio::awaitable<void> {
    const Clock::time_point started = Clock::now();
    Result<std::vector<SocketAddr>> found = co_await timeout(1000, lookup_host("slow.test:1"));
    CO_ASSERT(!found.ok());
    EXPECT_EQ(found.error().message(), kDeadlineElapsed);
    // The bound lies between the limit of 1000 ms and the 3000 ms the resolver sleeps, so passing
    // it proves that the lookup was not waited for.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    // The outer limit of 1000 ms passes during the lookup, before connect has an address on which
    // to spend its own 2000 ms.
    Result<FramedStream> stream =
        co_await timeout(1000, FramedStream::connect("slow.test:1", {}, kConnectMs));
    CO_ASSERT(!stream.ok());
    EXPECT_EQ(stream.error().message(), kDeadlineElapsed);
  });
}

}  // namespace
}  // namespace zul_common::tcp
