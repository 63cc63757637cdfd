#include "libs/zul_common/src/proxy.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/timeout.h"
#include "tests/support/run_coroutine.h"
#include "tests/zul_common/proxy/peers.h"

namespace zul_common::proxy {
namespace {

namespace asio = boost::asio;
namespace tcp_transport = zul_common::tcp;
using asio::ip::tcp;
using proxy_test::kV4;
using proxy_test::kV6;
using proxy_test::Server;

tcp::endpoint ep(const char* address, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

// Resolves "proxyhost" to 192.0.2.10 and "v6host" to 2001:db8::10 (only), "nothing" to no
// address and everything else to a lookup failure, so no test asks the real resolver.
Result<std::vector<tcp::endpoint>> fake_resolve(std::string_view host, uint16_t port) {
  if (host == "proxyhost") return std::vector<tcp::endpoint>{ep("192.0.2.10", port)};
  if (host == "v6host") return std::vector<tcp::endpoint>{ep("2001:db8::10", port)};
  if (host == "nothing") return std::vector<tcp::endpoint>{};
  return Error::msg("failed to lookup address information: Name or service not known");
}

class ProxyFormTest : public ::testing::Test {
 protected:
  void SetUp() override { tcp_transport::testing::set_resolver(&fake_resolve); }
  void TearDown() override { tcp_transport::testing::set_resolver({}); }
};

struct FormCase {
  std::string text;
  std::string expect;  // "Kind host-or-addr host:port [user/password]" or "error: TEXT"
};

std::string describe(const Proxy& p) {
  const char* kinds[] = {"Http", "Https", "Socks5"};
  std::string out = fmt::format(
      "{} {} {}", kinds[static_cast<int>(p.scheme.kind)],
      p.scheme.kind == ProxyScheme::Kind::Socks5 ? p.scheme.get_domain() : p.scheme.host,
      p.scheme.get_host_and_port());
  if (p.scheme.credentials) {
    out += fmt::format(" {}/{}", p.scheme.credentials->username, p.scheme.credentials->password);
  }
  return out;
}

TEST_F(ProxyFormTest, ProxyFormsFromTheSettingText) {
  const std::vector<FormCase> cases = {
      {"socks5://192.0.2.1", "Socks5 192.0.2.1 192.0.2.1:1080"},
      {"192.0.2.1:1080", "Socks5 192.0.2.1 192.0.2.1:1080"},
      {"socks5://192.0.2.1:1081", "Socks5 192.0.2.1 192.0.2.1:1081"},
      {"[2001:db8::1]:1080", "Socks5 2001:db8::1 [2001:db8::1]:1080"},
      {"socks5://proxyhost:9050", "Socks5 192.0.2.10 192.0.2.10:9050"},
      {"socks5://v6host", "Socks5 2001:db8::10 [2001:db8::10]:1080"},
      {"socks5://alice:s3cret@192.0.2.1", "Socks5 192.0.2.1 192.0.2.1:1080 alice/s3cret"},
      {"proxyhost:3128", "error: The url is error: proxyhost:3128"},
      {"ftp://proxyhost", "error: The url is error: ftp"},
      {"HTTP://proxyhost", "Http proxyhost proxyhost:80"},
      {"http://proxyhost:80", "Http proxyhost proxyhost:80"},
      {"https://proxyhost:443", "Https proxyhost proxyhost:443"},
      {"https://proxyhost:8443", "Https proxyhost:8443 proxyhost:8443"},
      {"http://proxyhost:8080", "Http proxyhost:8080 proxyhost:8080"},
      {"http://[::1]", "Http [::1] [::1]:80"},
      {"http://[::1]:3128", "Http [::1]:3128 [::1]:3128"},
      {"http://alice:s3cret@proxyhost", "Http proxyhost proxyhost:80 alice/s3cret"},
      {"http://alice@proxyhost", "Http proxyhost proxyhost:80"},
      {"http://:pw@proxyhost", "Http proxyhost proxyhost:80 /pw"},
      // Credentials in a URL are percent-encoded text; the proxy gets them decoded.
      {"http://alice:p%40ss@proxyhost", "Http proxyhost proxyhost:80 alice/p@ss"},
      {"http://u:p@ss@proxyhost", "Http proxyhost proxyhost:80 u/p@ss"},
      {"http://al%20ice:a%3Ab@proxyhost", "Http proxyhost proxyhost:80 al ice/a:b"},
      // Host names outside ASCII are taken in their ASCII form.
      {"http://m\xc3\xbcnchen.example", "Http xn--mnchen-3ya.example xn--mnchen-3ya.example:80"},
      {"https://m\xc3\xbcnchen.example:8443",
       "Https xn--mnchen-3ya.example:8443 xn--mnchen-3ya.example:8443"},
      {"http://\xef\xbd\x90\xef\xbd\x92\xef\xbd\x8f\xef\xbd\x98\xef\xbd\x99\xef\xbd\x88"
       "\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:3128",
       "Http proxyhost:3128 proxyhost:3128"},
      // An "xn--" label that does not decode fails the URL, which is then read again after
      // "socks5://" as the SOCKS5 proxy "http" (not known here).
      {"http://xn--a",
       "error: IO Error: failed to lookup address information: Name or service not known"},
      // A URL that does not parse is read again after "socks5://", as a bare address would be.
      {"http://",
       "error: IO Error: failed to lookup address information: Name or service not known"},
      {"http://h:99999",
       "error: IO Error: failed to lookup address information: Name or service not known"},
      {"192.0.2.1:99999", "error: The url parse error: invalid port number"},
      {"[::1", "error: The url parse error: invalid IPv6 address"},
      {"socks5://nothing", "error: The url parse error: empty host"},
      {"socks5://unknown",
       "error: IO Error: failed to lookup address information: Name or service not known"},
      {"unknown:1080", "error: The url is error: unknown:1080"},
      {"", "error: The url is error: socks5://"},
  };
  for (const FormCase& c : cases) {
    ProxyResult<Proxy> p = Proxy::create(c.text, 1000);
    std::string got = p ? describe(*p) : "error: " + p.error().display();
    EXPECT_EQ(got, c.expect) << c.text;
    if (p) {
      EXPECT_EQ(p->ms_timeout, 1000u);
    }
  }
}

// Host names of http proxies as browsers read them: UTS #46 without the hyphen and length
// rules, with the bidi and joiner rules. A host that fails makes the URL fail, and the text is
// then read again after "socks5://" as the SOCKS5 proxy "http", which does not resolve here.
TEST_F(ProxyFormTest, HostNamesAsBrowsersReadThem) {
  const std::string kRefused = "refused";
  const std::string label63(63, 'a'), label64(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Symbols and emoji, which IDNA2008 alone would refuse.
      {"xn--ls8h.la", "xn--ls8h.la"},
      {"xn--n3h.net", "xn--n3h.net"},
      {"\u2603.net", "xn--n3h.net"},
      {"\U0001F600.example", "xn--e28h.example"},
      // Hyphens anywhere.
      {"-ab.b\u00fccher.de", "-ab.xn--bcher-kva.de"},
      {"m\u00fcnchen-.de", "xn--mnchen--n2a.de"},
      {"xn--bcher-kva.ab--cd.de", "xn--bcher-kva.ab--cd.de"},
      {"-x.xn--zca", "-x.xn--zca"},
      {"x-.xn--zca", "x-.xn--zca"},
      // No length rules: long labels and names, empty labels.
      {label64 + ".b\u00fccher.de", label64 + ".xn--bcher-kva.de"},
      {"xn--bcher-kva." + label64, "xn--bcher-kva." + label64},
      {label63 + "." + label63 + "." + label63 + "." + label63 + ".b\u00fccher",
       label63 + "." + label63 + "." + label63 + "." + label63 + ".xn--bcher-kva"},
      {"a..b\u00fccher", "a..xn--bcher-kva"},
      // ASCII outside letters, digits and hyphens, without the STD3 rules.
      {"*.b\u00fccher.de", "*.xn--bcher-kva.de"},
      {"a_b.b\u00fccher", "a_b.xn--bcher-kva"},
      {"b\u00fccher.de.", "xn--bcher-kva.de."},
      // Mapping: deviations kept, case and width folded, ignored characters dropped, NFC.
      {"fa\u00df.de", "xn--fa-hia.de"},
      {"xn--zca.xn--zca", "xn--zca.xn--zca"},
      {"\u24d0\u24d1.de", "ab.de"},
      {"\u03a3.gr", "xn--4xa.gr"},
      {"\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com", "example.com"},
      {"B\u00dcCHER.de", "xn--bcher-kva.de"},
      {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"b\u00fccher\u3002de", "xn--bcher-kva.de"},
      {"a\u00adb.d\u00e9", "ab.xn--d-bga"},
      {"e\u0301.de", "xn--9ca.de"},
      // Joiners in their context, and right-to-left labels that keep the bidi rule.
      {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc.com", "xn--mgba3gch31f060k.com"},
      {"\u0dc1\u0dca\u200d\u0dbb\u0dd3.lk", "xn--10cl1a0b660p.lk"},
      {"\u0645\u062b\u0627\u0644.\u0625\u062e\u062a\u0628\u0627\u0631", "xn--mgbh0fb.xn--kgbechtv"},
      // Refused: A-labels that do not decode to a valid label.
      {"xn--a.com", kRefused},
      {"xn--", kRefused},
      {"xn--ab-.de", kRefused},
      {"xn--abc.example", kRefused},
      {"xn--xn--a-fsa.de", kRefused},  // decodes to a label that begins with "xn--"
      // Refused: joiners out of context, a broken bidi rule, a leading combining mark.
      {"xn--1ug.de", kRefused},
      {"a\u200db.example", kRefused},
      {"a\u200cb.example", kRefused},
      {"\U0001F468\u200d\U0001F469.example", kRefused},
      {"\u0661.example", kRefused},
      {"\u0301a.de", kRefused},
      // Refused: nothing left, a character no host may hold after mapping, a number that is
      // no IPv4 address.
      {"\u00ad", kRefused},
      {"a\u00a0b.d\u00e9", kRefused},
      {"b\u00fccher.123", kRefused},
  };
  const std::string retried =
      "error: IO Error: failed to lookup address information: Name or service not known";
  for (const auto& [host, ascii] : cases) {
    for (const std::string port : {"", ":3128"}) {
      const std::string text = "http://" + host + port;
      ProxyResult<Proxy> p = Proxy::create(text, 1000);
      const std::string got =
          p ? fmt::format("Http {} {}", p->scheme.get_domain(), p->scheme.get_host_and_port())
            : "error: " + p.error().display();
      const std::string expect = ascii == kRefused ? retried
                                                   : fmt::format("Http {} {}{}", ascii, ascii,
                                                                 port.empty() ? ":80" : port);
      EXPECT_EQ(got, expect) << text;
    }
  }
}

TEST_F(ProxyFormTest, LaterCredentialsReplaceTheUrls) {
  ProxyResult<Proxy> p = Proxy::create("http://alice:s3cret@proxyhost", 1000);
  ASSERT_TRUE(p);
  p->scheme.set_basic_auth("bob", "hunter2");
  EXPECT_EQ(p->scheme.credentials, (Credentials{"bob", "hunter2"}));
  // Credentials from the setting are plain text already and stay as they are.
  p->scheme.set_basic_auth("bob", "p%40ss");
  EXPECT_EQ(p->scheme.credentials->password, "p%40ss");
}

TEST_F(ProxyFormTest, HostAndPortTexts) {
  EXPECT_EQ(ProxyScheme::append_default_port("proxyhost", 80), "proxyhost:80");
  EXPECT_EQ(ProxyScheme::append_default_port("proxyhost:3128", 80), "proxyhost:3128");
  EXPECT_EQ(ProxyScheme::append_default_port("a:b:c", 80), "a:b:c");
  EXPECT_EQ(ProxyScheme::append_default_port("[::1]", 443), "[::1]:443");

  ProxyScheme https{ProxyScheme::Kind::Https, "proxyhost:8443", {}, {}};
  EXPECT_EQ(https.get_domain(), "proxyhost");
  ProxyScheme v6{ProxyScheme::Kind::Https, "[::1]:8443", {}, {}};
  EXPECT_EQ(v6.get_domain(), "::1");
  ProxyScheme socks{ProxyScheme::Kind::Socks5, "", ep("2001:db8::1", 1080), {}};
  EXPECT_EQ(socks.get_domain(), "2001:db8::1");
  EXPECT_EQ(socks.get_host_and_port(), "[2001:db8::1]:1080");
}

TEST_F(ProxyFormTest, ResolveHostTakesThePortAfterTheFirstColon) {
  struct Case {
    std::string host;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"proxyhost", "192.0.2.10:80"},
      {"proxyhost:3128", "192.0.2.10:3128"},
      {"proxyhost:abc", "192.0.2.10:80"},
      {"proxyhost:+8080", "192.0.2.10:8080"},
      {"proxyhost:", "192.0.2.10:80"},
      {"proxyhost:70000", "192.0.2.10:80"},
      {"[::1]:3128", "[::1]:3128"},
      {"nothing:1", "error: The proxy address resolution failed: nothing:1"},
      {"unknown",
       "error: IO Error: failed to lookup address information: Name or service not known"},
  };
  tcp_transport::testing::set_resolver([](std::string_view host, uint16_t port) {
    if (host == "::1") return Result<std::vector<tcp::endpoint>>(std::vector{ep("::1", port)});
    return fake_resolve(host, port);
  });
  for (const Case& c : cases) {
    auto r = ProxyScheme::resolve_host(c.host, 80);
    std::string got = r ? fmt::format("{}", fmt::streamed(*r)) : "error: " + r.error().display();
    EXPECT_EQ(got, c.expect) << c.host;
  }
}

TEST(TargetAddrTest, ParsesTargetTexts) {
  struct Case {
    std::string text;
    std::string expect;
  };
  const std::string long_name(255, 'a');
  const std::vector<Case> cases = {
      {"serverhost:21116", "domain serverhost 21116"},
      {"serverhost:+21116", "domain serverhost 21116"},
      {"192.0.2.1:21116", "ip 192.0.2.1:21116"},
      {"[2001:db8::1]:21116", "ip [2001:db8::1]:21116"},
      {"[::1]:+80", "domain [::1] 80"},
      {"a:b:80", "domain a:b 80"},
      {":80", "domain  80"},
      {long_name + ":1", "domain " + long_name + " 1"},
      {long_name + "a:1", "error Target address is invalid: overlong domain"},
      {"serverhost", "error Target address is invalid: invalid address format"},
      {"serverhost:x", "error Target address is invalid: invalid address format"},
      {"serverhost:70000", "error Target address is invalid: invalid address format"},
      {"serverhost:", "error Target address is invalid: invalid address format"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_target_addr(c.text);
    std::string got;
    if (auto* e = std::get_if<std::string>(&parsed)) {
      got = "error " + *e;
    } else {
      const TargetAddr& t = std::get<TargetAddr>(parsed);
      if (auto* ip = std::get_if<tcp::endpoint>(&t.value)) {
        got = fmt::format("ip {}", fmt::streamed(*ip));
      } else {
        auto& [d, p] = std::get<TargetAddr::Domain>(t.value);
        got = fmt::format("domain {} {}", d, p);
      }
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(ProxyErrorTest, DisplayAndDebugForms) {
  struct Case {
    ProxyError error;
    std::string display, debug;
  };
  const std::vector<Case> cases = {
      {ProxyError::io(Error::io(ErrorKind::InvalidData, "No host name in the URL")),
       "IO Error: No host name in the URL",
       "IoError(Custom { kind: InvalidData, error: \"No host name in the URL\" })"},
      {ProxyError::target_parse("Target address is invalid: overlong domain"),
       "Target parse error: Target address is invalid: overlong domain",
       "TargetParseError(\"Target address is invalid: overlong domain\")"},
      {ProxyError::http_parse(http_head::ParseError::TooManyHeaders),
       "HTTP parse error: too many headers", "HttpParseError(TooManyHeaders)"},
      {ProxyError::header_too_long(4097), "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile"},
      {ProxyError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {ProxyError::url_parse(url::ParseError::EmptyHost), "The url parse error: empty host",
       "UrlParseScheme(EmptyHost)"},
      {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyError::address_resolution("invalid dns name"),
       "The proxy address resolution failed: invalid dns name",
       "AddressResolutionFailed(\"invalid dns name\")"},
      {ProxyError::native_tls(Error::msg("certificate verify failed")),
       "The native tls error: certificate verify failed",
       "NativeTlsError(\"certificate verify failed\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
  EXPECT_EQ(ProxyError::io(Error::from_errno(ECONNREFUSED)).to_error().kind(),
            ErrorKind::ConnectionRefused);
}

TEST(ConnectRequestTest, ExactBytes) {
  Proxy p;
  p.scheme.kind = ProxyScheme::Kind::Http;
  EXPECT_EQ(p.make_request("serverhost", 21116),
            "CONNECT serverhost:21116 HTTP/1.1\r\nHost: serverhost:21116\r\n\r\n");
  auto [v6host, v6port] = get_domain_and_port(TargetAddr{ep("2001:db8::1", 21116)});
  EXPECT_EQ(p.make_request(v6host, v6port),
            "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n\r\n");
  p.scheme.set_basic_auth("alice", "s3cret");
  EXPECT_EQ(p.make_request("serverhost", 21116),
            "CONNECT serverhost:21116 HTTP/1.1\r\nHost: serverhost:21116\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
}

// ---- The CONNECT exchange and the SOCKS5 handshake against scripted proxies ----

struct Outcome {
  std::string error;   // empty on success
  std::string tunnel;  // what the tunnel gave on its first reads, up to `want` bytes
};

// Connects through `proxy_url` to `target` and reads `want` bytes from the tunnel.
Outcome run_connect(const std::string& proxy_url, const std::string& target, size_t want,
                    uint64_t ms = 3000) {
  return test_support::run([&]() -> asio::awaitable<Outcome> {
    ProxyResult<Proxy> p = Proxy::create(proxy_url, ms);
    if (!p) co_return Outcome{p.error().display(), ""};
    auto connected = co_await std::move(*p).connect(target, std::nullopt);
    if (!connected) co_return Outcome{connected.error().message(), ""};
    std::string got(want, '\0');
    auto read = co_await timeout(
        3000, read_exact(*connected->stream,
                         std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    if (!read) co_return Outcome{"tunnel: " + read.error().message(), ""};
    co_return Outcome{"", got};
  }());
}

// A proxy that reads the request head and answers `reply`, then stays open a moment.
Server::Serve answer(std::string reply, std::string* request = nullptr, bool linger = true) {
  return [reply, request, linger](int fd) {
    std::string got = proxy_test::read_until(fd, "\r\n\r\n");
    if (request) *request = got;
    proxy_test::write_text(fd, reply);
    if (linger) proxy_test::read_until(fd, "never");
  };
}

std::string head_of_length(size_t length) {
  std::string head = "HTTP/1.1 200 Connection established\r\n";
  const std::string tail = "\r\n";
  // Filler lines "X: aaaa\r\n" of at most 300 bytes until the head is `length` bytes long.
  while (head.size() + tail.size() < length) {
    size_t room = length - head.size() - tail.size();
    size_t line = std::min<size_t>(room, 300);
    if (room - line > 0 && room - line < 6) line = room - 6;
    head += "X: " + std::string(line - 5, 'a') + "\r\n";
  }
  return head + tail;
}

TEST(HttpConnectTest, RepliesOfTheProxy) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += fmt::format("H{}: v\r\n", i);
  seventeen = sixteen + "H16: v\r\n";
  struct Case {
    std::string name, reply, error, tunnel;
  };
  const std::vector<Case> cases = {
      {"200 then tunnel bytes", "HTTP/1.1 200 Connection established\r\n\r\nhello", "", "hello"},
      {"HTTP/1.0", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\nhi", "", "hi"},
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "The HTTP code is not equal 200: 407", ""},
      {"201, another success", "HTTP/1.1 201 Created\r\n\r\n",
       "The HTTP code is not equal 200: 201", ""},
      {"closed before the blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", "The end of file is reached",
       ""},
      {"4096-byte head", head_of_length(4096) + "ok", "", "ok"},
      {"4097-byte head", head_of_length(4097) + "ok",
       "The maximum response header length is exceeded: 4097", ""},
      {"16 headers", "HTTP/1.1 200 OK\r\n" + sixteen + "\r\n!", "", "!"},
      {"17 headers", "HTTP/1.1 200 OK\r\n" + seventeen + "\r\n",
       "HTTP parse error: too many headers", ""},
      {"no HTTP", "SSH-2.0-x\r\n\r\n", "HTTP parse error: invalid HTTP version", ""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid response status", ""},
      {"empty lines only", "\r\n\r\n", "No HTTP code was found in the response", ""},
      {"not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", "IO Error: stream did not contain valid UTF-8",
       ""},
  };
  for (const Case& c : cases) {
    Server proxy(kV4, answer(c.reply, nullptr, c.name != "closed before the blank line"));
    Outcome got = run_connect(fmt::format("http://127.0.0.1:{}", proxy.port()), "serverhost:21116",
                              c.tunnel.size());
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.tunnel, c.tunnel) << c.name;
  }
}

TEST(HttpConnectTest, EndlessLineIsCutAtTheLimit) {
  // The proxy sends one line without end and keeps the connection open: the exchange stops
  // at the limit rather than waiting for the line to end.
  Server proxy(kV4, [](int fd) {
    proxy_test::read_until(fd, "\r\n\r\n");
    proxy_test::write_text(fd, "HTTP/1.1 200 " + std::string(20000, 'a'));
    proxy_test::read_until(fd, "never");
  });
  Outcome got =
      run_connect(fmt::format("http://127.0.0.1:{}", proxy.port()), "serverhost:1", 0, 10000);
  EXPECT_EQ(got.error, "The maximum response header length is exceeded: 4097");
}

TEST(HttpConnectTest, RequestBytesAsSent) {
  std::string request;
  {
    Server proxy(kV4, answer("HTTP/1.1 200 OK\r\n\r\n", &request));
    Outcome got = run_connect(fmt::format("http://alice:p%40ss@127.0.0.1:{}", proxy.port()),
                              "[2001:db8::1]:21116", 0);
    EXPECT_EQ(got.error, "");
  }
  EXPECT_EQ(request,
            "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
            "Proxy-Authorization: Basic YWxpY2U6cEBzcw==\r\n\r\n");
}

TEST(HttpConnectTest, SilentProxyRunsIntoTheTimeLimit) {
  Server proxy(kV4, [](int fd) { proxy_test::read_until(fd, "never"); });
  Outcome got =
      run_connect(fmt::format("http://127.0.0.1:{}", proxy.port()), "serverhost:1", 0, 200);
  EXPECT_EQ(got.error, "deadline has elapsed");
}

TEST(ProxyConnectTest, BadTargetFailsBeforeAnyConnection) {
  Server proxy(kV4, answer("HTTP/1.1 200 OK\r\n\r\n"));
  Outcome got = run_connect(fmt::format("http://127.0.0.1:{}", proxy.port()), "serverhost", 0);
  EXPECT_EQ(got.error, "Target parse error: Target address is invalid: invalid address format");
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST(ProxyConnectTest, UnreachableProxyIsAnError) {
  test_support::RefusedPort closed = proxy_test::refused_port(kV4);
  Outcome got = run_connect(fmt::format("socks5://127.0.0.1:{}", closed.port()), "serverhost:1", 0);
  EXPECT_EQ(got.error, "Connection refused (os error 111)");
}

// A SOCKS5 proxy that accepts without authentication and answers the CONNECT request with
// `reply`.
Server::Serve socks_answer(std::string reply, std::string* request = nullptr, bool linger = true) {
  return [reply, request, linger](int fd) {
    char buf[600];
    if (::read(fd, buf, 3) != 3) return;
    proxy_test::write_text(fd, std::string("\x05\x00", 2));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (request && n > 0) *request = std::string(buf, static_cast<size_t>(n));
    proxy_test::write_text(fd, reply);
    if (linger) proxy_test::read_until(fd, "never");
  };
}

TEST(Socks5Test, RepliesOfTheProxy) {
  using namespace std::string_literals;
  struct Case {
    std::string name, reply, error, tunnel;
  };
  const std::vector<Case> cases = {
      {"IPv4 bound address", "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38tunnel"s, "", "tunnel"},
      {"IPv6 bound address", "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x04\x38xy"s, "",
       "xy"},
      {"domain bound address",
       "\x05\x00\x00\x03\x09"
       "localhost\x04\x38"
       "data"s,
       "", "data"},
      {"general failure", "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s,
       "General SOCKS server failure", ""},
      {"refused", "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, "Connection refused", ""},
      {"unknown code", "\x05\x7f\x00\x01\x00\x00\x00\x00\x00\x00"s, "Unknown error", ""},
      {"not SOCKS5", "\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, "Invalid response version", ""},
      {"cut short", "\x05\x00\x00\x01\x7f"s, "early eof", ""},
  };
  for (const Case& c : cases) {
    Server proxy(kV4, socks_answer(c.reply, nullptr, c.name != "cut short"));
    Outcome got = run_connect(fmt::format("socks5://127.0.0.1:{}", proxy.port()), "serverhost:80",
                              c.tunnel.size());
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.tunnel, c.tunnel) << c.name;
  }
}

TEST(Socks5Test, TargetsAsAddressesOrDomains) {
  using namespace std::string_literals;
  struct Case {
    std::string target, request;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:80", "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s},
      {"[2001:db8::1]:443",
       "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s},
      {"serverhost:21116",
       "\x05\x01\x00\x03\x0a"
       "serverhost\x52\x7c"s},
  };
  for (const Case& c : cases) {
    std::string request;
    {
      Server proxy(kV4, socks_answer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, &request));
      Outcome got = run_connect(fmt::format("socks5://127.0.0.1:{}", proxy.port()), c.target, 0);
      EXPECT_EQ(got.error, "") << c.target;
    }
    EXPECT_EQ(request, c.request) << c.target;
  }
}

TEST(Socks5Test, CredentialsOutsideTheirRangeAreRefusedBeforeSending) {
  Server proxy(kV4, socks_answer(""));
  for (std::string url :
       {fmt::format("socks5://:pw@127.0.0.1:{}", proxy.port()),
        fmt::format("socks5://{}:pw@127.0.0.1:{}", std::string(256, 'u'), proxy.port())}) {
    Outcome got = run_connect(url, "serverhost:80", 0);
    EXPECT_EQ(got.error, "Invalid user name") << url;
  }
}

TEST(Socks5Test, SilentProxyRunsIntoTheTimeLimit) {
  Server proxy(kV6, [](int fd) { proxy_test::read_until(fd, "never"); });
  Outcome got = run_connect(fmt::format("socks5://[::1]:{}", proxy.port()), "serverhost:1", 0, 200);
  EXPECT_EQ(got.error, "deadline has elapsed");
}

}  // namespace
}  // namespace zul_common::proxy
