// Absolute URLs, parsed the way web browsers parse them, for the proxy setting.
//
// The subset needed to read a proxy URL: schemes, credentials, hosts (domains, IPv4 in all
// its numeric forms, IPv6, and the opaque hosts of schemes browsers do not know), ports with
// the default port of the known schemes dropped, and paths, queries and fragments kept well
// enough to write the URL back out. Domains of the known schemes outside ASCII are converted
// to their ASCII form as browsers do (UTS #46, non-transitional, with the bidi and joiner rules
// but without the hyphen, STD3 and length rules; through ICU).
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zul_common::url {

enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};

// "empty host", "relative URL without a base", ...
std::string_view error_text(ParseError error);
// The variant name: "EmptyHost", "RelativeUrlWithoutBase", ...
std::string_view error_name(ParseError error);

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6 };
  Kind kind = Kind::Domain;
  std::string domain;                 // Domain: lower-cased (known schemes) or as written, encoded
  uint32_t ipv4 = 0;                  // Ipv4: host byte order
  std::array<uint16_t, 8> ipv6 = {};  // Ipv6: the eight pieces

  // As the URL writes it: a domain, dotted IPv4, or IPv6 in square brackets.
  std::string serialize() const;
};

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded, as the URL holds it
  std::string password;  // percent-encoded, as the URL holds it
  std::optional<Host> host;
  // An authority with an empty host ("foo://"), which only schemes browsers do not know may
  // have; host stays none then.
  bool empty_host = false;
  std::optional<uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const;
};

// Parses `input` as an absolute URL with no base.
std::variant<Url, ParseError> parse(std::string_view input);

// Percent-decodes `text` ("p%40ss" -> "p@ss"); a "%" not followed by two hexadecimal digits
// stays as it is. The result is bytes and need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zul_common::url
