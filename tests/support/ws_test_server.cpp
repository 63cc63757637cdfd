#include "tests/support/ws_test_server.h"

#include <array>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// `ctx` comes first because the acceptor is built on it and must be destroyed before it. `held` is
// touched only by the server's thread while that runs; `heads` is also read by the test's thread
// and needs `lock`.
struct WsTestServer::State {
  asio::io_context ctx;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{ctx};
  std::vector<std::shared_ptr<tcp::socket>> held;  // Stall connections, kept open
  mutable std::mutex lock;
  std::vector<std::string> heads;
};

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a client that disconnects is handled as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads the upgrade request head; returns it as text and, parsed, in `req`.
template <class S>
asio::awaitable<std::optional<std::string>> read_head(S& s, http::request<http::empty_body>& req) {
  std::string data;
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", kTuple);
  if (ec) co_return std::nullopt;
  // `n` counts up to and including the blank line; the read may have fetched more than that, so
  // the head is cut there.
  std::string head = data.substr(0, n);
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  beast::error_code pec;
  parser.put(asio::buffer(head), pec);
  if (pec || !parser.is_header_done()) co_return std::nullopt;
  req = parser.release();
  co_return head;
}

// Each step overwrites `ec`, so a failed send does not end the script early; only the result of
// the close decides whether the final read loop is entered.
template <class S>
asio::awaitable<void> run_script(websocket::stream<S>& ws) {
  beast::error_code ec;
  std::tie(ec) = co_await ws.async_ping(websocket::ping_data("p"), kTuple);
  std::tie(ec) = co_await ws.async_pong(websocket::ping_data("q"), kTuple);
  ws.text(true);
  std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(std::string("hello")), kTuple);
  ws.binary(true);
  const uint8_t bytes[] = {1, 2};
  std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(bytes), kTuple);
  std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, kTuple);
  // Read until the client's answer to the close arrives.
  beast::flat_buffer rest;
  while (!ec) std::tie(ec, std::ignore) = co_await ws.async_read(rest, kTuple);
}

template <class S>
asio::awaitable<void> serve_http(S& s, WsServerOptions const& options, WsTestServer::State& state,
                                 std::atomic<int>& upgrades) {
  http::request<http::empty_body> req;
  auto head = co_await read_head(s, req);
  if (!head) co_return;
  {
    // The head is stored before any answer is sent, so a client that has its answer can already
    // find its request in the list.
    std::lock_guard guard(state.lock);
    state.heads.push_back(*head);
  }
  if (options.mode == WsServerMode::HttpAnswer) {
    http::response<http::string_body> res{static_cast<http::status>(options.http_status), 11};
    // Integer division picks out the redirects: 302 / 100 is 3 and gets a Location header, while
    // 404 / 100 is 4 and gets none.
    if (options.http_status / 100 == 3) res.set(http::field::location, "http://127.0.0.1:1/");
    res.body() = "no websocket here";
    res.prepare_payload();
    co_await http::async_write(s, res, kTuple);
    co_return;
  }
  websocket::stream<S&> ws(s);
  // The decorator sees the response before it is written. A refused upgrade passes through it too,
  // so the status is checked before counting.
  ws.set_option(websocket::stream_base::decorator([&upgrades](websocket::response_type& res) {
    if (res.result() == http::status::switching_protocols) ++upgrades;
  }));
  // The request head has already been taken off the stream, so the parsed request is passed in;
  // otherwise the accept would wait for a second one.
  auto [ec] = co_await ws.async_accept(req, kTuple);
  if (ec) co_return;
  if (options.mode == WsServerMode::RawFrames) {
    // Writes to the underlying stream, past `ws`, which would wrap the bytes in a frame of its
    // own.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(options.raw_frames), kTuple);
    if (wec) co_return;
    std::array<char, 512> sink;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (rec) co_return;
    }
  }
  beast::flat_buffer buf;
  for (;;) {
    // async_read appends to the buffer, so without this each echo would also repeat the messages
    // before it.
    buf.clear();
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    if (rec) co_return;
    std::string data = beast::buffers_to_string(buf.data());
    if (ws.got_binary() && data == "script") {
      co_await run_script(ws);
      co_return;
    }
    // Gives the echo the kind of the message just read, since the setting persists from one write
    // to the next.
    ws.binary(ws.got_binary());
    auto [wec, wn] = co_await ws.async_write(buf.data(), kTuple);
    if (wec) co_return;
  }
}

}  // namespace

WsTestServer::WsTestServer(WsServerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  State& st = *state_;
  if (options_.tls) {
    st.ssl.emplace(asio::ssl::context::tls_server);
    st.ssl->use_certificate_chain(asio::buffer(options_.tls->cert_pem));
    st.ssl->use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(options_.address), options_.port);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  port_ = st.acceptor.local_endpoint().port();

  auto accept_loop = [this]() -> asio::awaitable<void> {
    State& st = *state_;
    for (;;) {
      auto [ec, sock] = co_await st.acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++connections_;
      auto conn = std::make_shared<tcp::socket>(std::move(sock));
      if (options_.mode == WsServerMode::Stall) {
        st.held.push_back(conn);
        continue;
      }
      asio::co_spawn(
          st.ctx,
          [this, conn]() -> asio::awaitable<void> {
            State& st = *state_;
            if (options_.mode == WsServerMode::RejectTls) {
              uint8_t hello[512];
              auto [rec, n] = co_await conn->async_read_some(asio::buffer(hello), kTuple);
              if (rec) co_return;
              // A fatal alert record: handshake_failure.
              const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
              co_await asio::async_write(*conn, asio::buffer(alert), kTuple);
              co_return;
            }
            if (!st.ssl) {
              co_await serve_http(*conn, options_, st, upgrades_);
              co_return;
            }
            asio::ssl::stream<tcp::socket&> tls(*conn, *st.ssl);
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (hec) co_return;
            ++tls_handshakes_;
            co_await serve_http(tls, options_, st, upgrades_);
          },
          asio::detached);
    }
  };
  asio::co_spawn(st.ctx, accept_loop, asio::detached);
  thread_ = std::thread([state = state_] { state->ctx.run(); });
}

WsTestServer::~WsTestServer() {
  // The accept loop waits for ever, so the event loop has to be stopped, not drained. The join
  // must follow before the members go, as the coroutines use `this`.
  state_->ctx.stop();
  thread_.join();
}

std::string WsTestServer::host_port() const {
  // A colon in the address means IPv6, where brackets are needed to tell the address from the
  // port.
  if (options_.address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", options_.address, port_);
  }
  return fmt::format("{}:{}", options_.address, port_);
}

std::vector<std::string> WsTestServer::request_heads() const {
  std::lock_guard guard(state_->lock);
  return state_->heads;
}

}  // namespace test_support
