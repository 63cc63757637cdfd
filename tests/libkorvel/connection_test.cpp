/*
 * Tests a framed message connection over Unix sockets, from single bytes up to the choice and
 * check of the server to connect to. The first tests drive the connection's coroutines on an
 * io_context while the test writes raw frames at the other end of a socket pair. Later ones
 * connect to real listeners, and feed hand-made process lists to the search for the user whose
 * server should be reached. The last tests join these parts through connect(), with forked
 * children listening as other users; those cases need root.
 */
#include "src/ipc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "libs/zul_common/src/config/config.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/temp_home.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::run;
using zul_common::ErrorKind;
using zul_common::json::Newtype;
using zul_common::json::Unit;

// On the wire this is {"t":"Greeting","c":{"text":...,"count":...}}: variant_name gives the tag
// and fields() the keys. The default of `count` does not make the key optional, as a payload
// without it yields no message.
struct Greeting {
  static constexpr std::string_view variant_name = "Greeting";
  std::string text;
  int32_t count = 0;
  bool operator==(const Greeting&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(zul_common::field("text", &Greeting::text),
                           zul_common::field("count", &Greeting::count));
  }
};

using TestMessage = std::variant<Unit<"Ping">, Newtype<"Text", std::string>, Greeting>;
using TestConnection = ConnectionTmpl<TestMessage>;
using Received = TestConnection::Received;

// Two different non-root ids, so that a listener of the wrong user can be told from the expected
// one. Switching to them takes root.
constexpr uid_t kServerUser = 4242;
constexpr uid_t kStrangerUser = 4343;

// The header's length varies with the payload size, so just the first header->size bytes are
// copied. The payload must be of a size the codec accepts, because the result is used unchecked.
std::string frame_of(std::string_view payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) +
         std::string(payload);
}

// Text of `length` bytes with escapes and multi-byte characters in it.
std::string text_of(size_t length) {
  // One round of the pieces is 12 bytes long and holds a quote, a backslash, a newline and a
  // two-byte character, so encoded text is longer than the original.
  static constexpr std::string_view kPieces[] = {"abc", "\"", "\xc3\xa9", "\\", "\n", "xyz0"};
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) text += kPieces[i % std::size(kPieces)];
  while (text.size() > length) text.pop_back();
  // Trimming can split the two-byte character: a length of 5 leaves `abc"` and its first byte
  // alone. The conversion makes the text valid UTF-8 again, without which it could not come back
  // as the same message. The result is therefore not always exactly `length` bytes.
  return zul_common::text::to_utf8_lossy(text);
}

// Received has two layers: the outer result fails when the stream is broken, and the inner
// optional is empty when a frame arrived but did not decode. A failed ASSERT leaves this helper
// but not the test that called it.
void expect_message(const Received& received, const TestMessage& expected) {
  ASSERT_TRUE(received) << received.error().message();
  ASSERT_TRUE(received->has_value());
  EXPECT_TRUE(**received == expected);
}

// The frame was read and dropped; the stream itself must still be in order.
void expect_no_message(const Received& received) {
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_FALSE(received->has_value());
}

template <class T>
void expect_error(const Result<T>& result, std::string_view text, ErrorKind kind) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), text);
  EXPECT_EQ(result.error().kind(), kind);
}

void expect_reset(const Received& received) {
  expect_error(received, "reset by the peer", ErrorKind::ConnectionReset);
}

// A connection on one end of a socket pair; the test plays the other end with raw bytes.
class RawPeerTest : public ::testing::Test {
 protected:
  // Also called by a test itself to begin again with a new pair; emplace and the assignment to
  // peer_ then replace the earlier ends.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UnixSocket socket(ctx_);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    conn_.emplace(std::move(socket));
    peer_ = test_peer::Fd(fds[1]);
  }

  void write_raw(std::string_view bytes) {
    // The peer's end is a blocking socket and nobody reads while this writes, so `bytes` must fit
    // into the socket buffer.
    ASSERT_EQ(::write(peer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Runs until next() has finished, so the test must first have written a whole frame or closed
  // its end. Otherwise receive_within is the one to use.
  Received receive() { return run(ctx_, conn_->next()); }
  Received receive_within(uint64_t ms) { return run(ctx_, conn_->next_timeout(ms)); }

  // Declared before conn_ so that it is destroyed after it: the connection's socket belongs to
  // this context.
  asio::io_context ctx_;
  std::optional<TestConnection> conn_;
  test_peer::Fd peer_;
};

TEST_F(RawPeerTest, EachFrameYieldsItsMessageOrNoneAndTheStreamGoesOn) {
  struct Case {
    std::string payload;
    std::optional<TestMessage> expected;
  };
  // White space after the value is accepted, but a second value is not. An unknown tag, a missing
  // field, an empty payload and invalid UTF-8, inside a string or outside it, each yield no
  // message instead of an error.
  const Case cases[] = {
      {R"({"t":"Ping"})", TestMessage(Unit<"Ping">{})},
      {"{\"t\":\"Ping\"} \n", TestMessage(Unit<"Ping">{})},
      {R"({"t":"Text","c":"h\u00e9"})", TestMessage(Newtype<"Text", std::string>{"h\xc3\xa9"})},
      {R"({"t":"Greeting","c":{"text":"hi","count":2}})", TestMessage(Greeting{"hi", 2})},
      {R"({"t":"Ping"} {"t":"Ping"})", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
      {"{\"t\":\"Text\",\"c\":\"\xc3\x28\"}", std::nullopt},
      {"not json", std::nullopt},
      {R"({"t":"Unknown"})", std::nullopt},
      {R"({"t":"Greeting","c":{"text":"hi"}})", std::nullopt},
  };
  const TestMessage after(Greeting{"after", 7});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Both frames go out in one write. If the reader took too few or too many bytes for the first
    // one, the second would not decode as `after`.
    write_raw(frame_of(c.payload) + frame_of(zul_common::json::encode(after)));
    if (c.expected) {
      expect_message(receive(), *c.expected);
    } else {
      expect_no_message(receive());
    }
    expect_message(receive(), after);
  }
}

TEST_F(RawPeerTest, PeerClosingBetweenFramesIsResetByThePeer) {
  write_raw(frame_of(R"({"t":"Ping"})"));
  // Bytes already written stay readable after the close, so the Ping still arrives before the end
  // of the stream is seen.
  peer_.reset();
  expect_message(receive(), TestMessage(Unit<"Ping">{}));
  expect_reset(receive());
  // The end is lasting: a further read gives the same error again.
  expect_reset(receive());
}

TEST_F(RawPeerTest, PeerClosingInsideAFrameLeavesBytesThenReset) {
  const std::string frame = frame_of(R"({"t":"Text","c":"cut short"})");
  // The first cut leaves a single byte. The payload is 28 bytes long and a header at most four, so
  // half the frame ends inside the payload.
  for (size_t cut : {size_t{1}, frame.size() / 2}) {
    SCOPED_TRACE(cut);
    // The previous round closed its peer and ended its stream, so each cut needs a new pair.
    SetUp();
    write_raw(std::string_view(frame).substr(0, cut));
    peer_.reset();
    // The leftover bytes are reported once; after that the stream counts as closed.
    expect_error(receive(), "bytes remaining on stream", ErrorKind::Other);
    expect_reset(receive());
  }
}

TEST_F(RawPeerTest, OversizedHeaderIsTooBigPacketAndEndsTheStream) {
  // The length is 32 MiB plus one byte. It sits above the two low bits, which are both set for a
  // four-byte header. The value is 0x08000007, sent with the lowest byte first as 07 00 00 08.
  const uint32_t value = (33'554'433u << 2) | 3;
  const char header[] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  // No payload follows, so the error has to come from the header alone.
  write_raw(std::string_view(header, sizeof header));
  expect_error(receive(), "Too big packet", ErrorKind::InvalidData);
  // The peer is still open here. The reset comes from the connection, which has no way to find the
  // next frame after a refused header.
  expect_reset(receive());
}

TEST_F(RawPeerTest, ZeroLimitTimesOutWhenIdleAndReturnsABufferedMessage) {
  expect_error(receive_within(0), "deadline has elapsed", ErrorKind::Other);
  // Both frames are sent in one write, so the second is already waiting when the read with limit
  // zero asks for it. A limit of zero must look at what is there before it gives up.
  write_raw(frame_of(R"({"t":"Ping"})") + frame_of(R"({"t":"Text","c":"second"})"));
  expect_message(receive(), TestMessage(Unit<"Ping">{}));
  expect_message(receive_within(0), TestMessage(Newtype<"Text", std::string>{"second"}));
}

TEST_F(RawPeerTest, PartlyReadFrameSurvivesATimeout) {
  const TestMessage message(Newtype<"Text", std::string>{text_of(40'000)});
  const std::string frame = frame_of(zul_common::json::encode(message));
  // One cut falls at the very start of the frame and the other well inside the payload. Both
  // rounds use the same connection, so the first must leave nothing behind.
  for (size_t cut : {size_t{2}, size_t{20'000}}) {
    SCOPED_TRACE(cut);
    write_raw(std::string_view(frame).substr(0, cut));
    // The bytes taken in before the deadline must stay with the connection. If they were lost, the
    // rest of the frame would be read as if it began with a header.
    expect_error(receive_within(20), "deadline has elapsed", ErrorKind::Other);
    write_raw(std::string_view(frame).substr(cut));
    expect_message(receive(), message);
  }
}

TEST_F(RawPeerTest, SendWritesOneCompactFrame) {
  ASSERT_TRUE(run(ctx_, conn_->send(TestMessage(Greeting{"hi", 2}))));
  const std::string expected = frame_of(R"({"t":"Greeting","c":{"text":"hi","count":2}})");
  // One byte more than expected, so that anything sent after the frame shows up as a larger count.
  std::string got(expected.size() + 1, '\0');
  // The send has finished, so the bytes are already in the socket. MSG_DONTWAIT makes a missing
  // frame fail the test instead of blocking it.
  EXPECT_EQ(::recv(peer_.get(), got.data(), got.size(), MSG_DONTWAIT),
            static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(RawPeerTest, SendToAClosedPeerFails) {
  peer_.reset();
  Result<void> sent = run(ctx_, conn_->send(TestMessage(Unit<"Ping">{})));
  ASSERT_FALSE(sent);
  // The broken pipe must arrive as an error value; a SIGPIPE with its default action would end the
  // whole test process.
  EXPECT_EQ(sent.error().os_code(), EPIPE);
}

// A reply that cannot go out ends the writing side only: later sends fail at once without
// writing, the frames the peer sent before it left are still read, and the socket is closed
// as soon as the peer's end of stream has been read.
TEST_F(RawPeerTest, FailedSendEndsTheConnection) {
  // The second frame is sent before the peer leaves, so that something is still to be read when
  // the send fails.
  write_raw(frame_of(R"({"t":"Ping"})") + frame_of(R"({"t":"Text","c":"second"})"));
  expect_message(receive(), TestMessage(Unit<"Ping">{}));
  peer_.reset();
  Result<void> sent = run(ctx_, conn_->send(TestMessage(Unit<"Ping">{})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_code(), EPIPE);
  expect_message(receive(), TestMessage(Newtype<"Text", std::string>{"second"}));
  sent = run(ctx_, conn_->send(TestMessage(Unit<"Ping">{})));
  // The error is now the connection's own instead of EPIPE from the system, which shows that the
  // socket was not tried again.
  expect_error(sent, "reset by the peer", ErrorKind::ConnectionReset);
  // The descriptor is still open, because the peer's end of stream has not been read yet.
  EXPECT_GE(conn_->native_handle(), 0);
  expect_reset(receive());
  EXPECT_EQ(conn_->native_handle(), -1);
  expect_reset(receive());
  sent = run(ctx_, conn_->send(TestMessage(Unit<"Ping">{})));
  expect_error(sent, "reset by the peer", ErrorKind::ConnectionReset);
}

TEST_F(RawPeerTest, PeerUidIsThisProcessUser) {
  EXPECT_EQ(conn_->peer_uid(), std::optional<uint32_t>(::geteuid()));
}

// Echoes every message back until the peer closes.
asio::awaitable<void> echo(TestConnection& conn) {
  // `conn` is held by reference and must outlive this coroutine. A frame that does not decode is
  // skipped, and a failed read or write ends the loop.
  for (;;) {
    Received received = co_await conn.next();
    if (!received) co_return;
    if (!*received) continue;
    Result<void> sent = co_await conn.send(**received);
    if (!sent) co_return;
  }
}

TEST(ConnectionTest, ManyMessagesBothWaysIncludingLargeOnes) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  // Held by pointer so that the exchange can destroy it and thereby close its end.
  auto client = std::make_unique<TestConnection>(std::move(a));
  TestConnection server(std::move(b));
  // The echo shares the context with the exchange, and the two take turns whenever one waits. The
  // large messages depend on this: the echo must drain the socket while the client is still
  // sending.
  asio::co_spawn(ctx, echo(server), asio::detached);

  // Messages handed to a co_await are named locals: g++ 12 destroys a brace-initialised
  // temporary inside a co_await expression twice.
  auto exchange = [&]() -> asio::awaitable<void> {
    // Sizes around the buffer and threshold sizes, past the codec's per-header reservation,
    // and past the three-byte header.
    const size_t sizes[] = {0,       1,       100,       8'170, 8'192,     8'200, 16'400,
                            262'144, 300'000, 5'000'000, 100,   1'048'576, 7};
    // One message is on its way at a time here, so each reply must match the message just sent.
    for (size_t size : sizes) {
      const TestMessage message(Newtype<"Text", std::string>{text_of(size)});
      Result<void> sent = co_await client->send(message);
      EXPECT_TRUE(sent) << size;
      Received echoed = co_await client->next();
      expect_message(echoed, message);
    }
    // Several requests in flight before the first reply is read.
    constexpr int kInFlight = 50;
    // No reply is read during this loop, so the echoes pile up in the sockets. The texts come to
    // about 45 KB in total, from 0 to 49 * 37 = 1813 bytes each; far larger ones could leave both
    // sides waiting for the other to read.
    for (int i = 0; i < kInFlight; ++i) {
      const TestMessage message(Greeting{text_of(i * 37), i});
      Result<void> sent = co_await client->send(message);
      EXPECT_TRUE(sent) << i;
    }
    for (int i = 0; i < kInFlight; ++i) {
      Received echoed = co_await client->next();
      // Replies come back in the order of sending, so the text and count can be rebuilt from the
      // index.
      expect_message(echoed, TestMessage(Greeting{text_of(i * 37), i}));
    }
    client.reset();  // ends the echo
  };
  // A reply that never comes fails the test instead of hanging it.
  Result<void> finished = run(ctx, zul_common::timeout(60'000, exchange()));
  EXPECT_TRUE(finished) << finished.error().message();
}

// A codec of its own: the message is the frame's text itself.
struct PlainText {
  // Appends to `out` and leaves whatever it already holds.
  static void encode(const std::string& m, std::string& out) { out += m; }
  static Result<std::string> decode(std::string_view text) {
    if (text == "refused") return zul_common::Error::msg("refused");
    return std::string(text);
  }
};

TEST(ConnectionTest, MessageCodecIsPluggable) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  ConnectionTmpl<std::string, PlainText> left(std::move(a)), right(std::move(b));
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that lives until run() returns.
  auto exchange = [&]() -> asio::awaitable<void> {
    const std::string words = "plain words", refused = "refused";
    Result<void> sent = co_await left.send(words);
    EXPECT_TRUE(sent);
    // Encoding accepts this text, so it does cross the socket; just the receiving side's decode
    // turns it down.
    sent = co_await left.send(refused);
    EXPECT_TRUE(sent);
    auto first = co_await right.next();
    EXPECT_TRUE(first && *first && **first == "plain words");
    auto second = co_await right.next();
    // A decode error of the codec ends up as an empty message, the same as malformed JSON, and not
    // as a failed stream.
    EXPECT_TRUE(second && !second->has_value());
  };
  run(ctx, exchange());
}

// ---- Connecting ----

TEST(ConnectWithPathTest, UnreachablePathsFailWithTheOperatingSystemError) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "plain", "not a socket");
  fs::create_directory(dir.path() / "dir");
  {
    // A socket whose listener has gone.
    test_peer::Listener gone((dir.path() / "gone").string());
  }
  struct Case {
    std::string path;
    int err;
  };
  // The socket file of the departed listener still exists, hence a refusal and not ENOENT. The
  // last path is 205 bytes long, more than the 108 that a Unix socket address holds on Linux.
  const Case cases[] = {
      {(dir.path() / "missing").string(), ENOENT},
      {(dir.path() / "plain").string(), ECONNREFUSED},
      {(dir.path() / "dir").string(), ECONNREFUSED},
      {(dir.path() / "gone").string(), ECONNREFUSED},
      {(dir.path() / "no-dir" / "ipc").string(), ENOENT},
      {"/tmp/" + std::string(200, 'x'), ENAMETOOLONG},
  };
  asio::io_context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A limit that would hold the test for an hour: the error must come at once.
    auto connected = run(ctx, connect_with_path<TestMessage>(3'600'000, c.path));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().os_code(), c.err);
    EXPECT_EQ(connected.error().message(), zul_common::Error::from_errno(c.err).message());
  }
  // The explicit length of 8 keeps the nul and the `b` after it in the string; without it the path
  // would end at `/tmp/a`. Such a path is refused instead of being cut short.
  auto nul = run(ctx, connect_with_path<TestMessage>(1000, std::string("/tmp/a\0b", 8)));
  expect_error(nul, "data provided contains a nul byte", ErrorKind::InvalidInput);
}

TEST(ConnectWithPathTest, FullBacklogIsAnErrorNotAnUnconnectedSocket) {
  test_support::TempDir dir;
  test_peer::Listener listener((dir.path() / "ipc").string());  // never accepts
  asio::io_context ctx;
  std::vector<TestConnection> queued;
  // The exact size of the queue does not matter, as long as it fills within 64 connections.
  for (int i = 0; i < 64; ++i) {
    auto connected = run(ctx, connect_with_path<TestMessage>(1000, listener.path()));
    if (!connected) {
      // On a full queue a non-blocking Unix connect gives EAGAIN and nothing stays in progress.
      // Waiting for the socket to become writable would then hand out one that is not connected.
      EXPECT_EQ(connected.error().os_code(), EAGAIN);
      EXPECT_EQ(connected.error().kind(), ErrorKind::WouldBlock);
      // This is the passing end of the test; running out of attempts is the failure.
      return;
    }
    // A peer uid can be read just from a connected socket, so it serves as the proof of a
    // connection.
    EXPECT_TRUE(connected->peer_uid()) << "connection " << i << " is not connected";
    queued.push_back(std::move(*connected));
  }
  ADD_FAILURE() << "the backlog never filled";
}

TEST(ConnectWithPathTest, ReachesAListenerAndExchangesMessages) {
  test_support::TempDir dir;
  test_peer::Listener listener((dir.path() / "ipc").string());
  asio::io_context ctx;
  // The kernel completes the connection as soon as it is queued, so one thread can connect first
  // and accept afterwards.
  auto connected = run(ctx, connect_with_path<TestMessage>(1000, listener.path()));
  ASSERT_TRUE(connected) << connected.error().message();
  test_peer::Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  ASSERT_TRUE(run(ctx, connected->send(TestMessage(Unit<"Ping">{}))));
  const std::string frame = frame_of(R"({"t":"Ping"})");
  std::string got(frame.size(), '\0');
  ASSERT_EQ(::read(accepted.get(), got.data(), got.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(got, frame);
  EXPECT_EQ(connected->peer_uid(), std::optional<uint32_t>(::geteuid()));
  int flags = ::fcntl(connected->native_handle(), F_GETFD);
  // The descriptor must not leak into programs this process starts.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// ---- The console-user search ----

class ConsoleUserSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_file(dir_.path() / "bin" / "service", "exe");
    test_support::write_file(dir_.path() / "bin" / "other", "exe");
    fs::create_symlink(dir_.path() / "bin" / "service", dir_.path() / "link");
    // The canonical path is the form the search receives as its own executable; the link and the
    // dotted path in the cases must be resolved to match it.
    exe_ = fs::canonical(dir_.path() / "bin" / "service");
  }

  // A process that meets each condition of the search. The cases start from it and change one
  // property at a time.
  ipc_fs::ProcessInfo server(uint64_t pid, std::optional<uint32_t> uid) const {
    return {.pid = pid, .cmd = {"service", "--server"}, .exe = exe_, .uid = uid};
  }

  test_support::TempDir dir_;
  fs::path exe_;
};

// The pid passed as the searching process, which must not count itself as a server.
constexpr uint64_t kSelfPid = 10;

TEST_F(ConsoleUserSearchTest, PicksTheServerUserOrTheConsoleUser) {
  using Expected = std::variant<uint32_t, std::string>;
  const std::string none = "No --server process found for user main IPC";
  const std::string several = "Multiple --server processes found for user main IPC";
  // Takes the process by value, so the change applies to a copy.
  auto with = [](ipc_fs::ProcessInfo p, auto change) {
    change(p);
    return p;
  };
  // Processes that are never selected.
  const std::vector<ipc_fs::ProcessInfo> others = {
      with(server(kSelfPid, 700), [](auto&) {}),
      with(server(21, 701), [](auto& p) { p.cmd = {"service"}; }),
      with(server(22, 702),
           [](auto& p) {
             // The argument must be exactly `--server`; a longer one that begins with it does not
             // count.
             p.cmd = {"service", "--server=1"};
           }),
      with(server(23, 703),
           [](auto& p) {
             // The argument must come directly after the program name, and here it is second.
             p.cmd = {"service", "--cm", "--server"};
           }),
      with(server(24, 704), [&](auto& p) { p.exe = dir_.path() / "bin" / "other"; }),
      with(server(25, 705), [&](auto& p) { p.exe = dir_.path() / "bin" / "deleted"; }),
      with(server(26, 706), [](auto& p) { p.exe.reset(); }),
      with(server(27, std::nullopt), [](auto& p) { p.cmd.clear(); }),
  };
  // The processes to be ignored follow the selected ones. Their uids, where they have one, run
  // from 700 to 706, so choosing one by mistake shows in the result.
  auto plus_others = [&](std::vector<ipc_fs::ProcessInfo> selected) {
    selected.insert(selected.end(), others.begin(), others.end());
    return selected;
  };
  struct Case {
    std::string name;
    std::vector<ipc_fs::ProcessInfo> processes;
    std::optional<uint32_t> console;
    Expected expected;
  };
  // If all selected processes share one user, that user wins even over a different console user:
  // 501 against console 502 gives 501. With several users the console user decides, provided it is
  // among them, and with none the console user is taken if known. A selected process without a uid
  // fails the search, whereas the one in `others` does no harm because it is not selected.
  const Case cases[] = {
      {"one server user", plus_others({server(30, 501)}), 502, 501u},
      {"one user, several processes", plus_others({server(30, 501), server(31, 501)}), 502, 501u},
      {"reached through a link",
       {with(server(30, 503), [&](auto& p) { p.exe = dir_.path() / "link"; })},
       std::nullopt,
       503u},
      {"reached through dot components",
       {with(server(30, 504), [&](auto& p) { p.exe = dir_.path() / "bin" / "." / "service"; })},
       std::nullopt,
       504u},
      {"none, console known", others, 502, 502u},
      {"none, console unknown", others, std::nullopt, none},
      {"several, console among them", plus_others({server(30, 501), server(31, 502)}), 502, 502u},
      {"several, console not among them", {server(30, 501), server(31, 502)}, 503, several},
      {"several, console unknown", {server(30, 501), server(31, 502)}, std::nullopt, several},
      {"selected process without uid",
       {server(30, 501), server(31, std::nullopt), server(32, 502)},
       501,
       std::string("Failed to read --server process uid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint32_t> uid = find_user_main_ipc_uid(exe_, kSelfPid, c.processes, c.console);
    // A number in `expected` stands for success with that uid, a string for the error text.
    if (const uint32_t* want = std::get_if<uint32_t>(&c.expected)) {
      ASSERT_TRUE(uid) << uid.error().message();
      EXPECT_EQ(*uid, *want);
    } else {
      ASSERT_FALSE(uid);
      EXPECT_EQ(uid.error().message(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ProcessSnapshotTest, ListsThisProcessWithItsCommandLineExecutableAndUser) {
  const std::vector<ipc_fs::ProcessInfo> processes = ipc_fs::process_snapshot();
  auto self =
      std::ranges::find(processes, static_cast<uint64_t>(::getpid()), &ipc_fs::ProcessInfo::pid);
  ASSERT_NE(self, processes.end());
  ASSERT_FALSE(self->cmd.empty());
  // Ties the test to the name of the test program; renaming that means changing this too.
  EXPECT_EQ(fs::path(self->cmd[0]).filename(), "libkorvel_tests");
  ASSERT_TRUE(self->exe);
  EXPECT_EQ(fs::canonical(*self->exe), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(self->uid, std::optional<uint32_t>(::geteuid()));
}

TEST(ProcessSnapshotTest, ReadsTheEffectiveUserOfAnotherProcess) {
  SKIP_UNLESS_ROOT();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The pipe carries no data. Its end of file tells the parent that the child is ready.
  test_peer::Fd ready_read(ready[0]), ready_write(ready[1]);
  // Real user root, effective user kServerUser; it lives until the Child object ends.
  test_peer::Child child = test_peer::fork_child(std::nullopt, [&] {
    // Real and effective user differ on purpose: a snapshot that read the real one would report 0
    // instead of 4242.
    if (::setresuid(0, kServerUser, 0) != 0) return 3;
    ready_write.reset();
    ::pause();
    return 0;
  });
  // The parent's copy of the write end has to go first, since the read below sees the end of file
  // once no copy is left open.
  ready_write.reset();
  char c;
  ASSERT_EQ(::read(ready_read.get(), &c, 1), 0);
  const std::vector<ipc_fs::ProcessInfo> processes = ipc_fs::process_snapshot();
  auto found =
      std::ranges::find(processes, static_cast<uint64_t>(child.pid()), &ipc_fs::ProcessInfo::pid);
  ASSERT_NE(found, processes.end());
  EXPECT_EQ(found->uid, std::optional<uint32_t>(kServerUser));
}

// ---- Where connect() goes and whom it trusts ----

TEST(ListenerUidTest, OnlyTheSuperuserOrTheChosenUserMayServe) {
  struct Case {
    std::optional<uint32_t> listener;
    uint32_t expected;
    std::optional<std::string> error;
  };
  // Root is accepted whoever is expected, but an expected root accepts nobody else, and the
  // message then names just 0. A listener whose uid is unknown is refused.
  const Case cases[] = {
      {0, 501, std::nullopt},
      {501, 501, std::nullopt},
      {0, 0, std::nullopt},
      {502, 501, "ipc server at /tmp/x/ipc runs as uid 502, expected 501 or 0"},
      {std::nullopt, 501, "ipc server at /tmp/x/ipc runs as an unknown uid, expected 501 or 0"},
      {501, 0, "ipc server at /tmp/x/ipc runs as uid 501, expected 0"},
  };
  for (const Case& c : cases) {
    Result<void> verdict = check_listener_uid("/tmp/x/ipc", c.listener, c.expected);
    if (c.error) {
      expect_error(verdict, *c.error, ErrorKind::PermissionDenied);
    } else {
      EXPECT_TRUE(verdict) << verdict.error().message();
    }
  }
}

// Each case gets an application name of its own, so its socket directories under /tmp are
// its own; they are removed afterwards.
class ConnectTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    app_ = fmt::format("ConnTest{}", ::getpid());
    *zul_common::config::APP_NAME().write() = app_;
  }
  void TearDown() override {
    // The flag belongs to the thread, so it would otherwise carry over into the next test run on
    // it.
    set_use_user_main_ipc(false);
    for (const fs::path& dir : dirs_) fs::remove_all(dir);
    FreshProcessTest::TearDown();
  }

  // The per-user socket directory of `uid`, made for this case and open to every user.
  fs::path user_dir(uint32_t uid) {
    fs::path dir = fmt::format("/tmp/{}-{}", app_, uid);
    fs::create_directory(dir);
    // Set separately because the umask limits the mode of a new directory. Children running as
    // other users must be able to create their socket in here.
    fs::permissions(dir, fs::perms(0777));
    dirs_.push_back(dir);
    return dir;
  }

  // The empty postfix selects the main channel.
  Result<TestConnection> connect_main() { return run(ctx_, connect<TestMessage>(1000, "")); }

  std::string app_;
  std::vector<fs::path> dirs_;
  asio::io_context ctx_;
};

// Listens at `path` as `uid`, sends `greeting` to the first peer and waits for it to close.
// Returns once the socket listens.
test_peer::Child listen_as(uid_t uid, const std::string& path, const std::string& greeting) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  test_peer::Fd ready_read(ready[0]), ready_write(ready[1]);
  // Built before the fork, so the child has just system calls left to make before it listens.
  const sockaddr_un addr = test_peer::unix_address(path);
  test_peer::Child child = test_peer::fork_child(uid, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding and listening happen under `uid`, which is the user the kernel then reports to a
    // connecting peer.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
      return 5;
    }
    // Closed after listen() has succeeded, so a connect made after the parent's wait finds the
    // socket listening.
    ready_write.reset();
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return 6;
    if (::write(conn, greeting.data(), greeting.size()) < 0) return 7;
    char buf[64];
    // Keeps the connection open until the peer closes it, so that the greeting can be read at
    // leisure.
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    return 0;
  });
  ready_write.reset();
  char c;
  // The wait is limited to ten seconds, so a stuck child fails the test. The closed pipe shows up
  // as a hang-up and then as a read of zero bytes.
  pollfd p{ready_read.get(), POLLIN | POLLHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(::read(ready_read.get(), &c, 1), 0) << "listener did not start";
  return child;
}

// The same message twice: as bytes for the raw listeners to send, and below as the value to
// compare with.
const std::string kHello = frame_of(R"({"t":"Text","c":"hello"})");
const TestMessage kHelloMessage(Newtype<"Text", std::string>{"hello"});

TEST_F(ConnectTest, TargetIsThisUsersChannelUnlessTheSuperuserAsksForTheUserMainChannel) {
  const uint32_t euid = ::geteuid();
  // The service channel has a fixed directory without a uid in its path, and the flag changes
  // neither its path nor the expected user.
  for (bool flag : {false, true}) {
    set_use_user_main_ipc(flag);
    Result<IpcTarget> service = ipc_target("_service");
    ASSERT_TRUE(service);
    EXPECT_EQ(service->path, fmt::format("/tmp/{}-service/ipc_service", app_));
    EXPECT_EQ(service->uid, euid);
  }
  set_use_user_main_ipc(false);
  Result<IpcTarget> main = ipc_target("");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->path, fmt::format("/tmp/{}-{}/ipc", app_, euid));
  EXPECT_EQ(main->uid, euid);
}

TEST_F(ConnectTest, UserMainIpcFlagIsPerThread) {
  set_use_user_main_ipc(true);
  // Starts as true, so the check fails unless the thread really reads a false.
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = use_user_main_ipc(); }).join();
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_TRUE(use_user_main_ipc());
}

TEST_F(ConnectTest, UserMainIpcFlagIsIgnoredForOtherUsers) {
  // The superuser checks it as another user, in a child; anyone else as itself.
  const uid_t user = test_peer::running_as_root() ? kServerUser : ::geteuid();
  const std::string expected = fmt::format("/tmp/{}-{}/ipc", app_, user);
  // Reports by return value, because a failed expectation inside a forked child would not reach
  // the parent's test result.
  auto flag_ignored = [&] {
    set_use_user_main_ipc(true);
    Result<IpcTarget> target = ipc_target("");
    return target && target->path == expected && target->uid == user;
  };
  if (!test_peer::running_as_root()) {
    EXPECT_TRUE(flag_ignored());
    return;
  }
  // The fork keeps both the change of user and the flag out of the test process.
  test_peer::Child child = test_peer::fork_child(user, [&] { return flag_ignored() ? 0 : 1; });
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(ConnectTest, ReachesOwnListenerOnTheMainChannel) {
  // Must listen before connect_main() runs. The listener has this process's own uid, which is the
  // one expected for the channel.
  test_peer::Listener listener((user_dir(::geteuid()) / "ipc").string());
  Result<TestConnection> connected = connect_main();
  ASSERT_TRUE(connected) << connected.error().message();
  test_peer::Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  ASSERT_EQ(::write(accepted.get(), kHello.data(), kHello.size()),
            static_cast<ssize_t>(kHello.size()));
  expect_message(run(ctx_, connected->next()), kHelloMessage);
}

// No directory was made for this user, and the missing path must come through as ENOENT.
TEST_F(ConnectTest, MissingChannelSocketIsTheOperatingSystemError) {
  Result<TestConnection> connected = connect_main();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().os_code(), ENOENT);
}

TEST_F(ConnectTest, ListenerOfAnotherUserIsRefused) {
  SKIP_UNLESS_ROOT();
  // The path of root's own channel, so that the stranger sits exactly where connect() will look.
  const std::string path = (user_dir(0) / "ipc").string();
  test_peer::Child child = listen_as(kStrangerUser, path, kHello);
  Result<TestConnection> connected = connect_main();
  expect_error(connected,
               fmt::format("ipc server at {} runs as uid {}, expected 0", path, kStrangerUser),
               ErrorKind::PermissionDenied);
}

TEST_F(ConnectTest, ConnectWithPathLeavesTheListenerUnchecked) {
  SKIP_UNLESS_ROOT();
  const std::string path = (user_dir(0) / "ipc").string();
  test_peer::Child child = listen_as(kStrangerUser, path, kHello);
  // The setup is that of the refused case above. With an explicit path the caller gets the
  // connection and can read the peer's uid from it.
  Result<TestConnection> connected = run(ctx_, connect_with_path<TestMessage>(1000, path));
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->peer_uid(), std::optional<uint32_t>(kStrangerUser));
  expect_message(run(ctx_, connected->next()), kHelloMessage);
}

// The process list holds one server process of kServerUser running this executable.
std::vector<ipc_fs::ProcessInfo> one_server_of_server_user() {
  // The executable is this test program, because the search matches processes against the running
  // one. The pid must be other than the caller's own.
  return {{.pid = 1,
           .cmd = {"service", "--server"},
           .exe = fs::canonical("/proc/self/exe"),
           .uid = kServerUser}};
}

TEST_F(ConnectTest, SuperuserReachesTheServerUsersMainChannel) {
  SKIP_UNLESS_ROOT();
  // Set before ipc_target, which consults the process list when root asks for the main channel
  // with the flag on.
  ipc_fs::testing::set_process_source(&one_server_of_server_user);
  set_use_user_main_ipc(true);
  const std::string path = (user_dir(kServerUser) / "ipc").string();
  Result<IpcTarget> target = ipc_target("");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->path, path);
  EXPECT_EQ(target->uid, kServerUser);

  {
    // The child lives for this block, so the first listener is gone before the second starts.
    test_peer::Child child = listen_as(kServerUser, path, kHello);
    Result<TestConnection> connected = connect_main();
    ASSERT_TRUE(connected) << connected.error().message();
    expect_message(run(ctx_, connected->next()), kHelloMessage);
  }
  // The socket file outlasts its listener, and binding to an existing path would fail.
  fs::remove(path);
  // The same path now has a listener that is neither 4242 nor root, so the message names both
  // accepted users.
  test_peer::Child stranger = listen_as(kStrangerUser, path, kHello);
  expect_error(connect_main(),
               fmt::format("ipc server at {} runs as uid {}, expected {} or 0", path, kStrangerUser,
                           kServerUser),
               ErrorKind::PermissionDenied);
}

std::vector<ipc_fs::ProcessInfo> no_processes() {
  return {};
}

TEST_F(ConnectTest, SearchFailureEndsTheConnect) {
  SKIP_UNLESS_ROOT();
  ipc_fs::testing::set_process_source(&no_processes);
  // Points at a file that does not exist, so no console user can step in for the missing server
  // process.
  ipc_auth::testing::set_console_device((user_dir(0) / "no-console").string());
  set_use_user_main_ipc(true);
  // Nothing listens in this test, so an attempt to connect would have given ENOENT. The search's
  // own text shows that connect() stopped before that.
  expect_error(connect_main(), "No --server process found for user main IPC", ErrorKind::Other);
}

}  // namespace
}  // namespace libkorvel::ipc
