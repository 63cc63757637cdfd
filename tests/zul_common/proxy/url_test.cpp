#include "libs/zul_common/src/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zul_common::url {
namespace {

struct Case {
  std::string input;
  std::string serialized;  // empty: the parse fails with `error`
  ParseError error = ParseError::EmptyHost;
};

TEST(UrlTest, ParsesAndWritesBackAsBrowsersDo) {
  // 40 x U+1F600: an A-label of 47 letters that decodes to 160 bytes.
  std::string grins;
  for (int i = 0; i < 40; ++i) grins += "\xf0\x9f\x98\x80";
  const std::vector<Case> cases = {
      {"http://proxyhost", "http://proxyhost/"},
      {"HTTP://ProxyHost:80/", "http://proxyhost/"},
      {"https://proxyhost:443", "https://proxyhost/"},
      {"http://proxyhost:8080", "http://proxyhost:8080/"},
      {"http://proxyhost:080", "http://proxyhost/"},
      {"http://h:", "http://h/"},
      {"  http://h\t\n  ", "http://h/"},
      {"http:\\\\h\\p", "http://h/p"},
      {"http:h", "http://h/"},
      {"http://h/a/../b/./c?q r#f g", "http://h/b/c?q%20r#f%20g"},
      {"http://u:p@ss@h", "http://u:p%40ss@h/"},
      {"http://a b:c d@h", "http://a%20b:c%20d@h/"},
      {"http://u:@h", "http://u@h/"},
      {"http://0x7f.1", "http://127.0.0.1/"},
      {"http://192.168.0.257.", "", ParseError::InvalidIpv4Address},
      {"http://1.2.3.256", "", ParseError::InvalidIpv4Address},
      {"http://[0:0:0:0:0:0:0:1]:3128", "http://[::1]:3128/"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.0.2.1]", "http://[::ffff:c000:201]/"},
      {"http://[1:0:1:0:1:0:1:0]", "http://[1:0:1:0:1:0:1:0]/"},
      {"http://[::1", "", ParseError::InvalidIpv6Address},
      {"http://[1::2::3]", "", ParseError::InvalidIpv6Address},
      {"http://[::1]x", "", ParseError::InvalidIpv6Address},
      {"http://", "", ParseError::EmptyHost},
      {"http://:80", "", ParseError::EmptyHost},
      {"http://u@", "", ParseError::EmptyHost},
      {"http://h:99999", "", ParseError::InvalidPort},
      {"http://h:8x", "", ParseError::InvalidPort},
      {"http://ex ample", "", ParseError::InvalidDomainCharacter},
      {"http://ex%25ample", "", ParseError::InvalidDomainCharacter},
      // Domains outside ASCII are written in their ASCII form; "xn--" labels must decode.
      {"http://b\xc3\xbc"
       "cher",
       "http://xn--bcher-kva/"},
      {"http://m\xc3\xbcnchen.example", "http://xn--mnchen-3ya.example/"},
      {"http://M\xc3\x9c"
       "NCHEN.Example:8080",
       "http://xn--mnchen-3ya.example:8080/"},
      {"http://m%C3%BCnchen.example", "http://xn--mnchen-3ya.example/"},
      {"http://fa\xc3\x9f.example", "http://xn--fa-hia.example/"},
      {"http://XN--MNCHEN-3YA.example", "http://xn--mnchen-3ya.example/"},
      {"http://" + grins + ".example/", "http://xn--e28h" + std::string(39, 'a') + ".example/"},
      // Full-width letters and dots (U+FF50..., U+FF0E) and the ideographic full stop.
      {"http://\xef\xbd\x90\xef\xbd\x92\xef\xbd\x8f\xef\xbd\x98\xef\xbd\x99"
       "\xef\xbc\x8e\xef\xbd\x85\xef\xbd\x98",
       "http://proxy.ex/"},
      {"http://proxy\xe3\x80\x82"
       "example",
       "http://proxy.example/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e"
       "\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x91",
       "http://127.0.0.1/"},
      {"http://xn--a", "", ParseError::IdnaError},
      {"http://xn--", "", ParseError::IdnaError},
      {"http://xn--abc.example", "", ParseError::IdnaError},
      {"http://a.XN--A", "", ParseError::IdnaError},
      {"http://b\xc3\xbc\xff", "", ParseError::IdnaError},
      {"http://b%C3%BC%FF", "", ParseError::IdnaError},
      // A full-width percent sign maps to "%", which no domain may hold.
      {"http://ex\xef\xbc\x85"
       "ample",
       "", ParseError::InvalidDomainCharacter},
      // Schemes browsers do not know keep an opaque host, percent-encoded.
      {"socks5://m\xc3\xbcnchen.example", "socks5://m%C3%BCnchen.example"},
      {"socks5://192.0.2.1", "socks5://192.0.2.1"},
      {"SOCKS5://Host:1080", "socks5://Host:1080"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"socks5://a:b@h:1", "socks5://a:b@h:1"},
      {"socks5://h:99999", "", ParseError::InvalidPort},
      {"socks5://h^", "", ParseError::InvalidDomainCharacter},
      {"proxyhost:3128", "proxyhost:3128"},
      {"foo:/a/../b", "foo:/b"},
      // A path without a host whose first segment is empty must not read back as a host.
      {"foo:/a/.%2e//p", "foo:/.//p"},
      {"foo:/.//p", "foo:/.//p"},
      {"192.0.2.1:1080", "", ParseError::RelativeUrlWithoutBase},
      {"[::1]:1080", "", ParseError::RelativeUrlWithoutBase},
      {"", "", ParseError::RelativeUrlWithoutBase},
      {"no-colon", "", ParseError::RelativeUrlWithoutBase},
      {"file:///etc/x", "file:///etc/x"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.input);
    if (c.serialized.empty()) {
      ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << c.input;
      EXPECT_EQ(error_name(std::get<ParseError>(parsed)), error_name(c.error)) << c.input;
    } else {
      ASSERT_TRUE(std::holds_alternative<Url>(parsed))
          << c.input << ": " << error_text(std::get<ParseError>(parsed));
      EXPECT_EQ(std::get<Url>(parsed).serialize(), c.serialized) << c.input;
    }
  }
}

TEST(UrlTest, PartsOfAUrl) {
  auto parsed = parse("http://u:p@ss@Proxy.Example:8080/x?y");
  ASSERT_TRUE(std::holds_alternative<Url>(parsed));
  const Url& u = std::get<Url>(parsed);
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.username, "u");
  EXPECT_EQ(u.password, "p%40ss");
  ASSERT_TRUE(u.host);
  EXPECT_EQ(u.host->kind, Host::Kind::Domain);
  EXPECT_EQ(u.host->serialize(), "proxy.example");
  EXPECT_EQ(u.port, 8080);

  auto none = parse("proxyhost:3128");
  ASSERT_TRUE(std::holds_alternative<Url>(none));
  EXPECT_FALSE(std::get<Url>(none).host);
  EXPECT_EQ(std::get<Url>(none).scheme, "proxyhost");
}

TEST(UrlTest, ErrorTexts) {
  EXPECT_EQ(error_text(ParseError::EmptyHost), "empty host");
  EXPECT_EQ(error_text(ParseError::RelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(error_text(ParseError::InvalidPort), "invalid port number");
}

TEST(UrlTest, PercentDecoding) {
  EXPECT_EQ(percent_decode("p%40ss"), "p@ss");
  EXPECT_EQ(percent_decode("a%3Ab%3ac"), "a:b:c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%FF"), "\xff");
}

}  // namespace
}  // namespace zul_common::url
