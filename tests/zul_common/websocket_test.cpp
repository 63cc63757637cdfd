#include "libs/zul_common/src/websocket.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "libs/zul_common/src/socket_client.h"
#include "libs/zul_common/src/stream.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/tls.h"
#include "libs/zul_common/src/verifier.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_port.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_test_server.h"

namespace zul_common::websocket {
namespace {

namespace asio = boost::asio;
using test_support::CertAndKey;
using test_support::WsServerMode;
using test_support::WsServerOptions;
using test_support::WsTestServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tls::TlsType;

// In milliseconds, as the limits passed to connect and timeout are.
constexpr uint64_t kLimit = 5000;  // generous: a fault fails a test, it never hangs it

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The warning and error lines of the WebSocket module, as "W: text" and "E: text".
std::vector<std::string> ws_lines(const test_support::LogCapture& logs) {
  // Other log targets and lower levels are dropped, so an empty result speaks only for this
  // module's warnings and errors. Tests rely on that to say that no attempt failed.
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target != kLogTarget) continue;
    if (r.level == log::Level::Warn) out.push_back("W: " + r.message);
    if (r.level == log::Level::Error) out.push_back("E: " + r.message);
  }
  return out;
}

// An empty optional means the map has no entry for the server, which differs from a stored false.
// The default comparison lets a test check both maps in one step, and CacheEntry{} stands for a
// server nothing is known about.
struct CacheEntry {
  std::optional<TlsType> type;
  std::optional<bool> flag;
  bool operator==(const CacheEntry&) const = default;
};

// What the maps hold for a server key, read past the option gate.
CacheEntry cached(const std::string& key) {
  CacheEntry out;
  // The public flag lookup would not do here: with the option at "N" it gives false for a stored
  // true, and a row that expects the true to survive could not be checked.
  auto types = tls::URL_TLS_TYPE().read();
  if (auto it = types->find(key); it != types->end()) out.type = it->second;
  auto flags = tls::URL_TLS_DANGER_ACCEPT_INVALID_CERTS().read();
  if (auto it = flags->find(key); it != flags->end()) out.flag = it->second;
  return out;
}

// All coroutines of a test run on ctx_, so a stream is always driven by the context it was
// connected on. Streams are locals of the test body and therefore go away before ctx_ does.
class WebSocketTest : public test_support::FreshProcessTest {
 protected:
  Result<WsFramedStream> connect(const std::string& url, uint64_t ms = kLimit) {
    return test_support::run_task(ctx_, WsFramedStream::connect(url, ms));
  }
  // Three outcomes come back: a payload, an error inside the optional, or nullopt once the stream
  // has ended.
  std::optional<Result<Bytes>> next(WsFramedStream& s, uint64_t ms = kLimit) {
    auto bounded = [&]() -> asio::awaitable<std::optional<Result<Bytes>>> {
      auto r = co_await timeout(ms, s.next());
      // The elapsed limit is put inside the optional as an error. Returning nullopt instead would
      // make a silent peer look like a closed stream.
      if (!r) co_return std::optional<Result<Bytes>>(Result<Bytes>(r.error()));
      co_return std::move(*r);
    };
    return test_support::run_task(ctx_, bounded());
  }
  // The temporary payload lives until run_task returns, which covers the whole send.
  Result<void> send(WsFramedStream& s, std::string_view text) {
    return test_support::run_task(ctx_, s.send_raw(bytes_of(text)));
  }

  asio::io_context ctx_;
  test_support::LogCapture logs_;
  test_support::TempDir dir_;
};

std::string text_of(const std::optional<Result<Bytes>>& r) {
  if (!r) return "<none>";
  if (!*r) return "<error " + r->error().message() + ">";
  return std::string((*r)->begin(), (*r)->end());
}

TEST_F(WebSocketTest, PlainEchoOneBinaryMessagePerPayload) {
  WsTestServer server({});
  auto s = connect(fmt::format("ws://{}/ws/id", server.host_port()), 18000);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->addr(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The limit given to connect is kept as the stream's send timeout as well, hence the unusual
  // 18000 instead of kLimit.
  EXPECT_EQ(s->send_timeout(), 18000u);
  // The sizes matter: an empty payload must still travel as a message of its own, and 70000 bytes
  // exceed 65535, so that frame needs the 64-bit length field.
  for (std::string payload : {std::string("hello"), std::string(), std::string(70000, 'x')}) {
    ASSERT_TRUE(send(*s, payload));
    EXPECT_EQ(text_of(next(*s)), payload);
  }
  EXPECT_TRUE(ws_lines(logs_).empty());
  // A plain URL leaves nothing in the cache.
  EXPECT_TRUE(tls::URL_TLS_TYPE().read()->empty());
}

TEST_F(WebSocketTest, UpgradeRequestIsTheStandardOneAndNothingMore) {
  WsTestServer server({});
  auto s = connect(fmt::format("ws://user:pw@{}/ws/relay?x=1#frag", server.host_port()));
  ASSERT_TRUE(s) << s.error().message();
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  std::vector<std::string> lines;
  // Splits the request at each line end. The blank line that closes the head becomes an empty last
  // element, so a request line, five fields and that blank line make seven.
  for (size_t pos = 0; pos < heads[0].size();) {
    size_t end = heads[0].find("\r\n", pos);
    lines.push_back(heads[0].substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 7u) << heads[0];
  // The user name and password, and the fragment after '#', must not reach the request line; the
  // path and query must.
  EXPECT_EQ(lines[0], "GET /ws/relay?x=1 HTTP/1.1");
  std::map<std::string, std::string> fields;
  for (size_t i = 1; i < 6; ++i) {
    size_t colon = lines[i].find(": ");
    std::string name = lines[i].substr(0, colon);
    // Field names are case-insensitive in HTTP, so they are lowered before the lookup and the
    // check does not depend on how the client spells them.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields[name] = lines[i].substr(colon + 2);
  }
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(fields["host"], server.host_port());
  EXPECT_EQ(fields["upgrade"], "websocket");
  EXPECT_THAT(fields["connection"], ::testing::MatchesRegex("[Uu]pgrade"));
  EXPECT_EQ(fields["sec-websocket-version"], "13");
  auto key = base64::decode(fields["sec-websocket-key"]);
  ASSERT_TRUE(key);
  // The protocol asks for 16 random bytes in base64; only the length can be checked, as the value
  // changes with each connection.
  EXPECT_EQ(key->size(), 16u);
  // Counted after the lookups on purpose: operator[] adds a name that is absent, so an unexpected
  // field in place of an expected one would bring the count to six.
  EXPECT_EQ(fields.size(), 5u);
}

TEST_F(WebSocketTest, TextPingsAndCloseAsTheReaderSeesThem) {
  WsTestServer server({});
  auto s = connect(fmt::format("ws://{}/", server.host_port()));
  ASSERT_TRUE(s);
  // The server treats this text as a command and answers with a fixed sequence of frames instead
  // of an echo.
  ASSERT_TRUE(send(*s, "script"));
  // The server sends ping, pong, text "hello", binary 01 02, close.
  EXPECT_EQ(text_of(next(*s)), "hello");
  // The ping and pong sent first never surfaced, and text and binary messages both arrive as plain
  // bytes.
  EXPECT_EQ(text_of(next(*s)), std::string("\x01\x02"));
  EXPECT_EQ(text_of(next(*s)), "<none>");
  // The end is lasting: reading again after the close gives none once more and neither blocks nor
  // turns into an error.
  EXPECT_EQ(text_of(next(*s)), "<none>");
  EXPECT_TRUE(ws_lines(logs_).empty());
}

TEST_F(WebSocketTest, AGivenUpWaitLosesNoMessage) {
  WsTestServer server({});
  auto s = connect(fmt::format("ws://{}/", server.host_port()));
  ASSERT_TRUE(s);
  // Nothing comes: the wait runs into its limit.
  EXPECT_EQ(text_of(next(*s, 100)), "<error deadline has elapsed>");
  // The wait that was given up above cancelled a pending read. The echo arriving whole shows that
  // the cancelled read left the stream usable and took no bytes with it.
  ASSERT_TRUE(send(*s, "late"));
  EXPECT_EQ(text_of(next(*s)), "late");
  ASSERT_TRUE(send(*s, "again"));
  EXPECT_EQ(text_of(next(*s)), "again");
}

TEST_F(WebSocketTest, UnderACipherMessagesAreSealedAndTextIsRefused) {
  WsTestServer server({});
  auto s = connect(fmt::format("ws://{}/", server.host_port()));
  ASSERT_TRUE(s);
  std::array<uint8_t, tcp::kKeyBytes> key{};
  key[0] = 7;
  // From here on send_raw seals what it sends and next opens what it receives, each direction with
  // its own counter.
  s->set_key(key);
  // The echo sends our sealed message back; under the same key and counter it opens again.
  ASSERT_TRUE(send(*s, "sealed"));
  EXPECT_EQ(text_of(next(*s)), "sealed");
  // One message went out and one came in, so both counters stand at 1. They must stay in step with
  // the peer's, since a sealed message opens only under the counter it was sealed with.
  EXPECT_EQ(s->encrypt()->send_counter(), 1u);
  EXPECT_EQ(s->encrypt()->recv_counter(), 1u);
  // Unsealed, so the server reads its command; its text message is refused, the stream goes
  // on, and the two unsealed bytes that follow do not open.
  const std::string command = "script";
  // The span points into command, which must live until the send is done; run_task waits for
  // exactly that.
  ASSERT_TRUE(test_support::run_task(
      ctx_,
      s->send_bytes(std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()))));
  auto text = next(*s);
  // The refusal is an error inside the optional, not the end of the stream, so the caller may go
  // on reading.
  ASSERT_TRUE(text && !*text);
  EXPECT_EQ(text->error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(text->error().message(), "WebSocket text frame received after encryption was enabled");
  // The binary message 01 02 is not refused for its type but handed to the cipher, where it fails
  // to open. The close that follows still ends the stream in the normal way.
  EXPECT_EQ(text_of(next(*s)), "<error decryption error>");
  EXPECT_EQ(text_of(next(*s)), "<none>");
}

TEST_F(WebSocketTest, AnEndWithoutCloseIsAnErrorThenNone) {
  // Held by pointer so that the server can be destroyed in the middle of the test while the client
  // stream lives on.
  auto server = std::make_unique<WsTestServer>(WsServerOptions{});
  auto s = connect(fmt::format("ws://{}/", server->host_port()));
  ASSERT_TRUE(s);
  server.reset();  // the TCP connection ends without a close frame
  auto r = next(*s);
  ASSERT_TRUE(r && !*r) << text_of(r);
  EXPECT_EQ((*r).error().kind(), ErrorKind::Other);
  EXPECT_THAT((*r).error().message(), StartsWith("WebSocket protocol error: "));
  auto lines = ws_lines(logs_);
  ASSERT_EQ(lines.size(), 1u);
  // The log line and the returned error carry the same text. Taking three characters off drops the
  // "W: " or "E: " tag that ws_lines put in front, and the prefix is what the returned error adds.
  EXPECT_EQ("WebSocket protocol error: " + lines[0].substr(3), (*r).error().message());
  // The error is reported once. After it the stream reads as ended, and sending fails too.
  EXPECT_EQ(text_of(next(*s)), "<none>");
  EXPECT_FALSE(send(*s, "x"));
}

// The server's close, or a frame that breaks the protocol, ends the stream when it arrives,
// though the server keeps its TCP connection open: no wait runs into its limit.
TEST_F(WebSocketTest, TheEndIsAnsweredAtOnceWhileTheServerKeepsTcpOpen) {
  struct Case {
    std::string name;
    std::string frames;  // after a text message "hi"
    bool protocol_error;
  };
  // The explicit lengths keep zero bytes in the frames: built from the bare literal, the string
  // would stop at the first one and cut "\x88\x00" short.
  const std::string hi = std::string("\x81\x02hi", 4);
  // The first byte holds the final bit and the opcode, the second the mask bit and the length. 88
  // 02 03 e8 is a close with two bytes of payload, code 0x03e8 = 1000. 82 82 sets the mask bit,
  // which a server may not do. c2 is a binary frame with a reserved bit set, c3 28 is a broken
  // UTF-8 pair, and 80 continues a message that never began.
  const std::vector<Case> cases = {
      {"close", std::string("\x88\x02\x03\xe8", 4), false},
      {"close without a code", std::string("\x88\x00", 2), false},
      {"masked frame", std::string("\x82\x82\x01\x02\x03\x04\x00\x00", 8), true},
      {"reserved bit", std::string("\xc2\x01x", 3), true},
      {"bad UTF-8 text", std::string("\x81\x02\xc3\x28", 4), true},
      {"orphan continuation", std::string("\x80\x01x", 3), true},
  };
  // Far below kLimit, and below any wait for the server to hang up: an end that were noticed only
  // when TCP closes would run into this limit and fail the row.
  constexpr uint64_t kAnswer = 100;
  // Under TLS too: the operating system's TLS, remembered for the server, verifying against
  // the test CA.
  CertAndKey ca = test_support::make_test_ca("Ends Test Root");
  auto ca_file = dir_.path() / "ca.pem";
  test_support::write_file(ca_file, ca.cert_pem);
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.string());
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (secure ? " over TLS" : ""));
      logs_.clear();
      WsServerOptions options{
          .mode = WsServerMode::RawFrames, .tls = std::nullopt, .raw_frames = hi + c.frames};
      if (secure) {
        options.tls =
            test_support::make_server_cert(ca, "localhost", test_support::loopback_names());
      }
      WsTestServer server(options);
      std::string url = fmt::format("{}://{}/", secure ? "wss" : "ws", server.host_port());
      // Without this entry the chain would start with the built-in stack, which does not know the
      // test CA. That would add a fallback warning and a second connection, and the checks for a
      // single line and one connection below would not hold.
      if (secure) tls::upsert_tls_cache(url, TlsType::NativeTls, false);
      auto s = connect(url);
      ASSERT_TRUE(s) << s.error().message();
      // The message ahead of the ending is still delivered, so an end or a bad frame does not
      // swallow what came before it.
      EXPECT_EQ(text_of(next(*s)), "hi");
      auto end = next(*s, kAnswer);
      if (c.protocol_error) {
        ASSERT_TRUE(end && !*end) << text_of(end);
        EXPECT_EQ(end->error().kind(), ErrorKind::Other);
        EXPECT_THAT(end->error().message(),
                    StartsWith("WebSocket protocol error: Protocol error: "));
        auto lines = ws_lines(logs_);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ("WebSocket protocol error: " + lines[0].substr(3), end->error().message());
      } else {
        EXPECT_EQ(text_of(end), "<none>");
        EXPECT_TRUE(ws_lines(logs_).empty());
      }
      // Asked twice, because the first read after an error could still differ from the later ones.
      // Both must give none within the short limit.
      EXPECT_EQ(text_of(next(*s, kAnswer)), "<none>");
      EXPECT_EQ(text_of(next(*s, kAnswer)), "<none>");
      // A stream that ends after the upgrade is not reconnected, neither by the TLS chain nor by
      // the reader.
      EXPECT_EQ(server.connections(), 1);
    }
  }
}

TEST_F(WebSocketTest, IPv6ServerAddressIsThePeer) {
  WsTestServer server({.tls = std::nullopt, .address = "::1"});
  auto s = connect(fmt::format("ws://[::1]:{}/ws/id", server.port()));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->addr(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), server.port()));
  // The brackets belong in the request as well: without them the colons of the address could not
  // be told from the one before the port.
  EXPECT_EQ(server.request_heads().at(0).find(fmt::format("[::1]:{}", server.port())) !=
                std::string::npos,
            true);
}

TEST_F(WebSocketTest, UnusableUrlsFailAtOnce) {
  struct Case {
    std::string url, error;
    ErrorKind kind = ErrorKind::Other;
  };
  // A server at the port that 2^32 above it wraps to in 32 bits.
  WsTestServer wrapped_to({.tls = std::nullopt});
  const uint64_t past_32_bits = (uint64_t{1} << 32) + wrapped_to.port();
  const std::vector<Case> cases = {
      {"wss://:443/ws/id", "URL error: empty host"},
      {"ws:///ws/id", "URL error: empty host"},
      {"wss://user@/x", "URL error: empty host"},
      {"ftp://127.0.0.1:1/", "URL error: URL scheme not supported"},
      {"ws://127.0.0.1:1x/", "URL error: invalid port number"},
      {"ws://[zz]:1/", "URL error: invalid IPv6 address"},
      {"127.0.0.1:1", "URL error: relative URL without a base"},
      // A port past 65535 makes the URL unusable, so nothing reaches the port it would wrap to.
      {"ws://127.0.0.1:99999/ws/id", "URL error: invalid port number"},
      {"ws://127.0.0.1:65536", "URL error: invalid port number"},
      {"wss://[::1]:65537/ws/id", "URL error: invalid port number"},
      {"ws://127.0.0.1:70000/ws/relay", "URL error: invalid port number"},
      {"ws://localhost:99999999999999999999/", "URL error: invalid port number"},
      {fmt::format("ws://127.0.0.1:{}/ws/id", past_32_bits), "URL error: invalid port number"},
  };
  for (const Case& c : cases) {
    auto s = connect(c.url);
    if (s) {
      ADD_FAILURE() << c.url << " connected";
      continue;
    }
    EXPECT_EQ(s.error().message(), c.error) << c.url;
    EXPECT_EQ(s.error().kind(), c.kind) << c.url;
  }
  EXPECT_EQ(wrapped_to.connections(), 0);
  EXPECT_TRUE(ws_lines(logs_).empty());
  EXPECT_TRUE(tls::URL_TLS_TYPE().read()->empty());
}

TEST_F(WebSocketTest, PlainUrlFailureIsOneAttemptWithTheErrorLine) {
  // A port nobody listens on.
  test_support::RefusedPort held(asio::ip::make_address("127.0.0.1"));
  const uint16_t port = held.port();
  std::string url = fmt::format("ws://127.0.0.1:{}/ws/id", port);
  auto s = connect(url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "WebSocket error: IO error: Connection refused (os error 111)");
  EXPECT_THAT(ws_lines(logs_),
              ElementsAre(fmt::format("E: WebSocket connection failed with tls_type Plain: {}, "
                                      "Io(Os {{ code: 111, kind: ConnectionRefused, message: "
                                      "\"Connection refused\" }})",
                                      url)));
}

TEST_F(WebSocketTest, HttpAnswersInsteadOfTheUpgrade) {
  struct Case {
    unsigned status;
    std::string error;
  };
  // Any status from 300 to 399 gets the hint that the server may not support WebSocket, even 399,
  // which has no standard reason phrase. 404 and 200 sit on either side of that range and keep the
  // plain HTTP error.
  const std::vector<Case> cases = {
      {302,
       "WebSocket connection failed (HTTP error: 302 Found). The server may not support "
       "WebSocket."},
      {301,
       "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not "
       "support WebSocket."},
      {399,
       "WebSocket connection failed (HTTP error: 399 <unknown-status>). The server may not "
       "support WebSocket."},
      {404, "WebSocket error: HTTP error: 404 Not Found"},
      {200, "WebSocket error: HTTP error: 200 OK"},
  };
  for (const Case& c : cases) {
    logs_.clear();
    WsTestServer server(
        {.mode = WsServerMode::HttpAnswer, .tls = std::nullopt, .http_status = c.status});
    std::string url = fmt::format("ws://{}/ws/id", server.host_port());
    auto s = connect(url);
    ASSERT_FALSE(s) << c.status;
    EXPECT_EQ(s.error().message(), c.error);
    // The redirect is reported, not followed, so the server sees a single connection for each
    // status.
    EXPECT_EQ(server.connections(), 1);
    auto lines = ws_lines(logs_);
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is compared; the rest prints the whole response, whose fields are
    // not the point here.
    EXPECT_THAT(lines[0], StartsWith("E: WebSocket connection failed with tls_type Plain: " + url +
                                     fmt::format(", Http(Response {{ status: {}", c.status)));
  }
}

TEST_F(WebSocketTest, TimeLimitEndsTheChainAtOnce) {
  // Turns on the longest chain, four attempts. If a timeout counted as an ordinary failure, the
  // stalled server would see more than one connection.
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  WsTestServer server({.mode = WsServerMode::Stall, .tls = std::nullopt});
  std::string url = fmt::format("wss://{}/ws/id", server.host_port());
  auto started = std::chrono::steady_clock::now();
  auto s = connect(url, 300);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "deadline has elapsed");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(ws_lines(logs_).empty());
  // A timeout says nothing about which TLS stack works, so no entry may be left for the next
  // connection to start from.
  EXPECT_EQ(cached(tls::get_domain_and_port_from_url(url)), CacheEntry{});
}

// The lookup runs on a worker: a limit that passes while it still runs ends the attempt at the
// limit, and the lookup that finishes later changes nothing.
TEST_F(WebSocketTest, ALimitThatPassesDuringTheLookupEndsTheChainAtIt) {
  tcp::testing::set_resolver(
      [](std::string_view, uint16_t port) -> Result<std::vector<SocketAddr>> {
        // The sleep of 3 s lies beyond both the limit of 1 s and the bound of 2.5 s below. The
        // test passes only if connect returns without waiting for the lookup to finish.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("127.0.0.1"), port)};
      });
  // A failed ASSERT leaves the test body early; the destructor still takes the slow resolver out,
  // so it cannot affect later tests.
  struct Reset {
    ~Reset() { tcp::testing::set_resolver({}); }
  } reset;
  config::Config::set_option("allow-insecure-tls-fallback", "Y");
  // One URL makes a single plain attempt and the other has the full TLS chain before it. Both must
  // end at the same limit, so the chain shares one deadline and does not start a new one for each
  // attempt.
  for (std::string url : {"ws://slow.test:1/ws/id", "wss://slow.test/ws/id"}) {
    SCOPED_TRACE(url);
    auto started = std::chrono::steady_clock::now();
    auto s = connect(url, 1000);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "deadline has elapsed");
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  EXPECT_TRUE(ws_lines(logs_).empty());
  EXPECT_TRUE(tls::URL_TLS_TYPE().read()->empty());
}

// ---- The TLS fallback chain, one row per starting state ----

enum class Peer {
  RejectsTls,       // every TLS handshake fails
  TestCa,           // signed by the test CA, which SSL_CERT_FILE names
  SelfSignedOther,  // self-signed for "other.invalid"; SSL_CERT_FILE unset
  TestCaRedirect,   // like TestCa, answering the upgrade with 302
};

// The rows below fill this by position, so the order of the fields is part of their meaning and a
// new field belongs at the end or in every row.
struct ChainRow {
  // Becomes the last part of the test's name, so it must be unique among the rows and made of
  // letters and digits.
  std::string name;
  Peer peer;
  std::string option;  // "allow-insecure-tls-fallback"
  CacheEntry before;
  // The attempts, as the warnings and the error line show them: "W1", "W2", "W3",
  // "E:<tls type>".
  std::vector<std::string> lines;
  // In each row this is the number of warnings plus one: every warning announces one more attempt,
  // and the error line closes the chain without a new one.
  int connections;
  CacheEntry after;
  std::string result;  // "ok" or the start of the error text
};

class TlsChainTest : public WebSocketTest, public ::testing::WithParamInterface<ChainRow> {};

std::string line_kind(const std::string& line, const std::string& url) {
  // W1 means the built-in stack is tried again accepting any certificate, W2 that the chain moves
  // on to the operating system's TLS, and W3 that this one is tried again accepting invalid
  // chains. The URL is part of each match, while the error text after it is left out because it
  // depends on the failure.
  const std::string b = std::string(verifier::kBuiltinTlsName);
  const std::string n = std::string(verifier::kNativeTlsName);
  if (line.starts_with("W: WebSocket connection with " + b +
                       " failed, try accept invalid certs: " + url + ", ")) {
    return "W1";
  }
  if (line.starts_with("W: WebSocket connection with " + b + " failed, try " + n + ": " + url +
                       ", ")) {
    return "W2";
  }
  if (line.starts_with("W: WebSocket connection with " + n +
                       " failed, try accept invalid certs: " + url + ", ")) {
    return "W3";
  }
  for (std::string type : {"Plain", "NativeTls", "BuiltinTls"}) {
    if (line.starts_with("E: WebSocket connection failed with tls_type " + type + ": " + url +
                         ", ")) {
      return "E:" + type;
    }
  }
  // An unknown line is passed on whole behind a '?', so the failed comparison prints what was
  // really logged.
  return "?" + line;
}

TEST_P(TlsChainTest, AttemptsLinesAndCache) {
  const ChainRow& row = GetParam();
  CertAndKey ca = test_support::make_test_ca("Chain Test Root");
  WsServerOptions options;
  // Optional because one peer must run with the variable unset. Declared at this level so that,
  // once set, it stays in force for the second connect at the end as well.
  std::optional<test_support::ScopedEnv> cert_file;
  if (row.peer == Peer::SelfSignedOther) {
    options.tls = test_support::make_self_signed_cert("other.invalid", {"DNS:other.invalid"});
  } else {
    options.tls = test_support::make_server_cert(ca, "localhost", test_support::loopback_names());
    auto ca_file = dir_.path() / "ca.pem";
    test_support::write_file(ca_file, ca.cert_pem);
    cert_file.emplace("SSL_CERT_FILE", ca_file.string());
  }
  // Set after the certificate on purpose: a rejecting server and a redirecting one both use the
  // test CA's certificate and differ only in mode.
  if (row.peer == Peer::RejectsTls) options.mode = WsServerMode::RejectTls;
  if (row.peer == Peer::TestCaRedirect) {
    options.mode = WsServerMode::HttpAnswer;
    options.http_status = 302;
  }
  WsTestServer server(options);
  std::string url = fmt::format("wss://{}/ws/id", server.host_port());
  // The same string that get_domain_and_port_from_url takes out of the URL above, so entries
  // written here are the ones connect will look up.
  std::string key = server.host_port();
  config::Config::set_option("allow-insecure-tls-fallback", row.option);
  // Written straight into the maps because upsert_tls_cache always stores both values, while some
  // rows need a type without a flag.
  if (row.before.type) (*tls::URL_TLS_TYPE().write())[key] = *row.before.type;
  if (row.before.flag)
    (*tls::URL_TLS_DANGER_ACCEPT_INVALID_CERTS().write())[key] = *row.before.flag;

  auto s = connect(url);
  if (row.result == "ok") {
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(send(*s, "over tls"));
    EXPECT_EQ(text_of(next(*s)), "over tls");
  } else {
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(row.result));
  }
  std::vector<std::string> kinds;
  for (const std::string& line : ws_lines(logs_)) {
    kinds.push_back(line_kind(line, url));
    // Set this variable to see the raw lines when a row fails; line_kind keeps only their kind.
    if (std::getenv("SHOW_LINES")) std::cerr << line << "\n";
  }
  EXPECT_THAT(kinds, ElementsAreArray(row.lines));
  EXPECT_EQ(server.connections(), row.connections);
  // A failed chain leaves the entry as it was, even one that pointed to a stack that no longer
  // works. A successful one stores the stack and the flag that got through.
  EXPECT_EQ(cached(key), row.after);

  // Whatever worked is where the next connection starts: one attempt, no fallback.
  if (row.result == "ok") {
    // Cleared so that the warnings of the first chain do not count against the second connect,
    // which has to succeed without any.
    logs_.clear();
    auto again = connect(url);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(ws_lines(logs_).empty());
    EXPECT_EQ(server.connections(), row.connections + 1);
  }
}

const CacheEntry kNothing{};
// Pass nullopt as the flag for a server whose type is known but whose flag was never stored.
CacheEntry entry(TlsType type, std::optional<bool> flag) {
  return CacheEntry{type, flag};
}

// With nothing cached and the option on, the order is built-in verifying, built-in accepting,
// native verifying, native accepting: W1, W2, W3, then the error, four connections. With the
// option off the two accepting attempts drop out, leaving W2 and the error. A cached type with its
// flag allows one attempt only. A cached type without a flag stays with its stack but may still
// retry accepting, which gives W1 or W3 and two connections.
INSTANTIATE_TEST_SUITE_P(
    Chains, TlsChainTest,
    ::testing::Values(
        // A server that rejects every TLS handshake.
        ChainRow{"NothingCachedOptionOn",
                 Peer::RejectsTls,
                 "Y",
                 kNothing,
                 {"W1", "W2", "W3", "E:NativeTls"},
                 4,
                 kNothing,
                 "WebSocket error: TLS error: "},
        ChainRow{"NothingCachedOptionOff",
                 Peer::RejectsTls,
                 "N",
                 kNothing,
                 {"W2", "E:NativeTls"},
                 2,
                 kNothing,
                 "WebSocket error: TLS error: "},
        ChainRow{"BuiltinVerifyingCached",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::BuiltinTls, false),
                 {"E:BuiltinTls"},
                 1,
                 entry(TlsType::BuiltinTls, false),
                 "WebSocket error: "},
        ChainRow{"BuiltinAcceptingCached",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::BuiltinTls, true),
                 {"E:BuiltinTls"},
                 1,
                 entry(TlsType::BuiltinTls, true),
                 "WebSocket error: "},
        ChainRow{"BuiltinAcceptingCachedOptionOff",
                 Peer::RejectsTls,
                 "N",
                 entry(TlsType::BuiltinTls, true),
                 {"E:BuiltinTls"},
                 1,
                 entry(TlsType::BuiltinTls, true),
                 "WebSocket error: "},
        ChainRow{"NativeVerifyingCached",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::NativeTls, false),
                 {"E:NativeTls"},
                 1,
                 entry(TlsType::NativeTls, false),
                 "WebSocket error: "},
        ChainRow{"NativeAcceptingCached",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::NativeTls, true),
                 {"E:NativeTls"},
                 1,
                 entry(TlsType::NativeTls, true),
                 "WebSocket error: "},
        // A type without a flag (a reader between the two writes of an upsert sees this).
        ChainRow{"BuiltinCachedFlagMissing",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::BuiltinTls, std::nullopt),
                 {"W1", "E:BuiltinTls"},
                 2,
                 entry(TlsType::BuiltinTls, std::nullopt),
                 "WebSocket error: "},
        ChainRow{"NativeCachedFlagMissing",
                 Peer::RejectsTls,
                 "Y",
                 entry(TlsType::NativeTls, std::nullopt),
                 {"W3", "E:NativeTls"},
                 2,
                 entry(TlsType::NativeTls, std::nullopt),
                 "WebSocket error: "},
        // The real fallback: only the operating system's TLS trusts the test CA.
        ChainRow{"TestCaOptionOffNativeWins",
                 Peer::TestCa,
                 "N",
                 kNothing,
                 {"W2"},
                 2,
                 entry(TlsType::NativeTls, false),
                 "ok"},
        ChainRow{"TestCaOptionOnBuiltinAcceptingWins",
                 Peer::TestCa,
                 "Y",
                 kNothing,
                 {"W1"},
                 2,
                 entry(TlsType::BuiltinTls, true),
                 "ok"},
        ChainRow{"TestCaNativeCached",
                 Peer::TestCa,
                 "Y",
                 entry(TlsType::NativeTls, false),
                 {},
                 1,
                 entry(TlsType::NativeTls, false),
                 "ok"},
        ChainRow{"TestCaBuiltinVerifyingCached",
                 Peer::TestCa,
                 "Y",
                 entry(TlsType::BuiltinTls, false),
                 {"E:BuiltinTls"},
                 1,
                 entry(TlsType::BuiltinTls, false),
                 "WebSocket error: TLS error: certificate verify failed"},
        // A certificate for another name: the built-in stack accepting any certificate gets
        // through, the operating system's never does.
        ChainRow{"OtherNameOptionOn",
                 Peer::SelfSignedOther,
                 "Y",
                 kNothing,
                 {"W1"},
                 2,
                 entry(TlsType::BuiltinTls, true),
                 "ok"},
        ChainRow{"OtherNameOptionOff",
                 Peer::SelfSignedOther,
                 "N",
                 kNothing,
                 {"W2", "E:NativeTls"},
                 2,
                 kNothing,
                 "WebSocket error: TLS error: certificate verify failed"},
        ChainRow{"OtherNameNativeAcceptingCached",
                 Peer::SelfSignedOther,
                 "Y",
                 entry(TlsType::NativeTls, true),
                 {"E:NativeTls"},
                 1,
                 entry(TlsType::NativeTls, true),
                 "WebSocket error: TLS error: "},
        // The chain falls back after any failure, an HTTP answer included.
        ChainRow{"RedirectAfterEveryTls",
                 Peer::TestCaRedirect,
                 "Y",
                 kNothing,
                 {"W1", "W2", "W3", "E:NativeTls"},
                 4,
                 kNothing,
                 "WebSocket connection failed (HTTP error: 302 Found). The server may not "
                 "support WebSocket."}),
    [](const ::testing::TestParamInfo<ChainRow>& info) { return info.param.name; });

// ---- check_ws ----

class CheckWsTest : public test_support::FreshProcessTest {};

// Only the exact value "Y" turns the rewriting on; another case, a longer word or a trailing space
// leaves it off.
TEST_F(CheckWsTest, WithoutTheOptionEveryEndpointStays) {
  for (std::string value : {"", "N", "y", "Yes", "Y "}) {
    config::Config::set_option("allow-websocket", value);
    for (std::string endpoint : {"192.0.2.7:21116", "host:21116", "[2001:db8::1]:21117", ""}) {
      EXPECT_EQ(check_ws(endpoint), endpoint) << value;
    }
  }
}

TEST_F(CheckWsTest, RewritesByTheRendezvousPort) {
  config::Config::set_option("allow-websocket", "Y");
  // The expected ports below hold only for a rendezvous server on 21116, so this is settled first.
  // The substring starts at the last colon and includes it.
  ASSERT_EQ(config::Config::get_rendezvous_server().substr(
                config::Config::get_rendezvous_server().rfind(':')),
            ":21116");
  struct Case {
    std::string endpoint, url;
  };
  // For an address, the rendezvous port 21116 and the one below it both become 21116 + 2 = 21118;
  // any other port gets 2 added, so 21117 becomes 21119. A host name loses its port and gets a
  // path: "/ws/id" for those same two ports, "/ws/relay" for the rest. 65535 becomes 65537, which
  // connect later refuses as an invalid port. A port that is not a positive number leaves the
  // endpoint as it is.
  const std::vector<Case> cases = {
      {"192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"[2001:db8::1]:21117", "ws://[2001:db8::1]:21119"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"065.000.2.7:21116", "ws://065.000.2.7:21118"},  // leading zeros are still IPv4
      {"192.0.2.7:65535", "ws://192.0.2.7:65537"},      // no bound on the new port
      {"256.0.2.7:21116", "ws://256.0.2.7/ws/id"},      // not an address: a host name
      {"host.test:21116", "ws://host.test/ws/id"},
      {"host.test:21115", "ws://host.test/ws/id"},
      {"host.test:21117", "ws://host.test/ws/relay"},
      {"localhost:443", "ws://localhost/ws/relay"},
      // Unchanged: no host and port, or already a WebSocket URL.
      {"", ""},
      {"2001:db8::1", "2001:db8::1"},
      {"host.test", "host.test"},
      {"host.test:0", "host.test:0"},
      {"host.test:-5", "host.test:-5"},
      {"host.test:x", "host.test:x"},
      {"a:b:c", "a:b:c"},
      {"ws://host.test", "ws://host.test"},
      {"wss://host.test/ws/id", "wss://host.test/ws/id"},
      {"WS://host.test", "WS://host.test"},
      // The host and port reading of the transport takes bracketed "::" forms as IPv6.
      {"[::1]:21116", "ws://[::1]:21118"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_ws(c.endpoint), c.url) << c.endpoint;
}

TEST_F(CheckWsTest, SecureOnlyWhenTheApiServerIsHttps) {
  config::Config::set_option("allow-websocket", "Y");
  struct Case {
    std::string api_server, url;
  };
  const std::vector<Case> cases = {
      {"", "ws://host.test/ws/id"},
      {"http://api.test", "ws://host.test/ws/id"},
      {"https", "wss://host.test/ws/id"},
      {"https://api.test", "wss://host.test/ws/id"},
      {"HTTPS://api.test", "ws://host.test/ws/id"},
      {"http", "ws://host.test/ws/id"},
  };
  for (const Case& c : cases) {
    config::Config::set_option("api-server", c.api_server);
    EXPECT_EQ(check_ws("host.test:21116"), c.url) << c.api_server;
    // Addresses never use TLS.
    EXPECT_EQ(check_ws("192.0.2.7:21116"), "ws://192.0.2.7:21118") << c.api_server;
  }
}

TEST_F(CheckWsTest, TheRendezvousServerPortDecidesTheIdServer) {
  config::Config::set_option("allow-websocket", "Y");
  *config::EXE_RENDEZVOUS_SERVER().write() = "rs.test:30000";
  // The two ports are now 30000 and 29999, and both lead to 30000 + 2. The second would be 30001
  // if 2 were simply added to it.
  EXPECT_EQ(check_ws("192.0.2.7:30000"), "ws://192.0.2.7:30002");
  EXPECT_EQ(check_ws("192.0.2.7:29999"), "ws://192.0.2.7:30002");
  // 21116 is an ordinary port now and still gives 21118, this time by adding 2 to itself. The host
  // name row after it shows the difference: the same port leads to "/ws/relay".
  EXPECT_EQ(check_ws("192.0.2.7:21116"), "ws://192.0.2.7:21118");
  EXPECT_EQ(check_ws("host.test:21116"), "ws://host.test/ws/relay");
  EXPECT_EQ(check_ws("host.test:29999"), "ws://host.test/ws/id");
  // A server whose port does not read counts as 21116.
  *config::EXE_RENDEZVOUS_SERVER().write() = "rs.test:port";
  // 21115 leading to 21118 and not to 21117 is what proves the default of 21116.
  EXPECT_EQ(check_ws("192.0.2.7:21115"), "ws://192.0.2.7:21118");
  EXPECT_EQ(check_ws("host.test:21116"), "ws://host.test/ws/id");
}

// ---- The Stream over WebSocket ----

class StreamOverWebSocketTest : public WebSocketTest {
 protected:
  void SetUp() override {
    // The base fixture runs first, so nothing it does can overwrite the option set after it.
    WebSocketTest::SetUp();
    config::Config::set_option("allow-websocket", "Y");
  }
  // The target that check_ws turns into this server's URL: a relay port two below.
  static std::string target_for(const WsTestServer& server) {
    return fmt::format("127.0.0.1:{}", server.port() - 2);
  }
};

TEST_F(StreamOverWebSocketTest, ConnectTcpTakesTheWebSocketRoad) {
  WsTestServer server({});
  auto s = test_support::run_task(ctx_, socket_client::connect_tcp(target_for(server), 18000));
  ASSERT_TRUE(s) << s.error().message();
  // Checked before std::get, which would throw if the stream held the other transport.
  ASSERT_TRUE(std::holds_alternative<WsFramedStream>(s->transport()));
  EXPECT_EQ(std::get<WsFramedStream>(s->transport()).send_timeout(), 18000u);
  // The server's address, not ours.
  EXPECT_EQ(s->local_addr(),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // An address target turns into a URL without a path, so the request asks for "/".
  EXPECT_THAT(server.request_heads().at(0), StartsWith("GET / HTTP/1.1\r\n"));

  auto message = rendezvous::RendezvousMessage::of(rendezvous::TestNatRequest{.serial = 5});
  ASSERT_TRUE(test_support::run_task(ctx_, s->send(message)));
  // Two layers to test: the optional is empty when the time runs out, and the result inside it may
  // hold an error.
  auto back = test_support::run_task(ctx_, s->next_timeout(kLimit));
  ASSERT_TRUE(back && *back);
  auto decoded = rendezvous::decode(**back);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, message);

  // A silent peer: none, and what comes later is the next call's.
  EXPECT_EQ(test_support::run_task(ctx_, s->next_timeout(50)), std::nullopt);
  // The echo of this message reaches the next call whole, so the wait given up before it left the
  // stream intact.
  ASSERT_TRUE(test_support::run_task(ctx_, s->send_raw(bytes_of("later"))));
  EXPECT_EQ(text_of(test_support::run_task(ctx_, s->next_timeout(kLimit))), "later");
}

TEST_F(StreamOverWebSocketTest, TheProxyIsNotConsulted) {
  WsTestServer server({});
  // A proxy where nothing listens: the framed road would fail through it.
  test_support::RefusedPort refused(asio::ip::make_address("127.0.0.1"));
  const uint16_t nowhere = refused.port();
  config::Config::set_socks(config::Socks5Server{
      .proxy = fmt::format("socks5://127.0.0.1:{}", nowhere), .username = "", .password = ""});
  auto s = test_support::run_task(ctx_, socket_client::connect_tcp(target_for(server), kLimit));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::holds_alternative<WsFramedStream>(s->transport()));
  EXPECT_EQ(server.upgrades(), 1);
}

// A host name under an https API server becomes a "wss://" URL, which takes the WebSocket
// road as well, past the configured proxy.
TEST_F(StreamOverWebSocketTest, ASecureUrlTakesTheWebSocketRoadToo) {
  config::Config::set_option("api-server", "https://api.test");
  test_support::RefusedPort refused(asio::ip::make_address("127.0.0.1"));
  const uint16_t nowhere = refused.port();
  config::Config::set_socks(config::Socks5Server{
      .proxy = fmt::format("socks5://127.0.0.1:{}", nowhere), .username = "", .password = ""});
  // The server's name stands for a loopback port where nothing listens.
  tcp::testing::set_resolver([nowhere](std::string_view, uint16_t) {
    return Result<std::vector<SocketAddr>>(
        std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("127.0.0.1"), nowhere)});
  });
  struct Reset {
    ~Reset() { tcp::testing::set_resolver({}); }
  } reset;
  ASSERT_EQ(check_ws("rs.test:21117"), "wss://rs.test/ws/relay");
  auto s = test_support::run_task(ctx_, socket_client::connect_tcp("rs.test:21117", kLimit));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "WebSocket error: IO error: Connection refused (os error 111)");
}

TEST_F(StreamOverWebSocketTest, AWebSocketFailureIsTheResult) {
  // The original target listens for framed TCP; where check_ws points, two ports up, is held
  // refusing, so that no other test's server can answer there.
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::optional<asio::ip::tcp::acceptor> listening;
  std::optional<test_support::RefusedPort> refused;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    listening.emplace(ctx_, asio::ip::tcp::endpoint(loopback, 0));
    uint16_t below = listening->local_endpoint().port();
    if (below <= 65533) refused = test_support::RefusedPort::at(loopback, below + 2);
  }
  ASSERT_TRUE(refused) << "no free pair of ports two apart";
  asio::ip::tcp::acceptor& framed = *listening;
  uint16_t port = framed.local_endpoint().port();
  std::string target = fmt::format("127.0.0.1:{}", port);
  std::string url = check_ws(target);
  ASSERT_EQ(url, fmt::format("ws://127.0.0.1:{}", port + 2));
  auto s = test_support::run_task(ctx_, socket_client::connect_tcp(target, 2000));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("WebSocket error: IO error: "));
  EXPECT_THAT(
      ws_lines(logs_),
      ElementsAre(StartsWith("E: WebSocket connection failed with tls_type Plain: " + url)));
  // No framed connection was tried.
  framed.non_blocking(true);
  asio::ip::tcp::socket peer(ctx_);
  boost::system::error_code ec;
  framed.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(StreamOverWebSocketTest, WithoutTheOptionTheFramedRoadIsTaken) {
  // Overrides the "Y" from SetUp. The target is now the server's real port and not the one two
  // below, because no rewriting takes place.
  config::Config::set_option("allow-websocket", "N");
  WsTestServer server({});
  auto s = test_support::run_task(
      ctx_, socket_client::connect_tcp(fmt::format("127.0.0.1:{}", server.port()), kLimit));
  ASSERT_TRUE(s) << s.error().message();
  // The framed transport needs nothing but the TCP connection at this point, so it succeeds even
  // though the peer speaks WebSocket.
  EXPECT_TRUE(std::holds_alternative<tcp::FramedStream>(s->transport()));
}

TEST_F(WebSocketTest, LocalhostIsResolvedAndItsNameChecked) {
  CertAndKey ca = test_support::make_test_ca("Localhost Root");
  // The certificate carries the DNS name only and no address, which is what the second half of the
  // test depends on.
  WsTestServer server({.tls = test_support::make_server_cert(ca, "localhost", {"DNS:localhost"}),
                       .address = "127.0.0.1"});
  auto ca_file = dir_.path() / "ca.pem";
  test_support::write_file(ca_file, ca.cert_pem);
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", ca_file.string());
  std::string url = fmt::format("wss://localhost:{}/ws/id", server.port());
  auto s = connect(url);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->addr().port(), server.port());
  // The cache started empty and the option was not set, so the built-in stack failed on the
  // unknown CA first and the operating system's TLS won while verifying.
  EXPECT_EQ(cached(fmt::format("localhost:{}", server.port())), entry(TlsType::NativeTls, false));
  EXPECT_THAT(server.request_heads().at(0),
              HasSubstr(fmt::format("\r\nHost: localhost:{}\r\n", server.port())));
  // The certificate names localhost only: reached by its address, no stack verifies it.
  logs_.clear();
  // Another host means another cache key, so the entry just stored for localhost does not apply
  // and the chain starts from the beginning.
  auto by_address = connect(fmt::format("wss://127.0.0.1:{}/ws/id", server.port()));
  ASSERT_FALSE(by_address);
}

}  // namespace
}  // namespace zul_common::websocket
