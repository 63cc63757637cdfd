// The URL reader of the proxy setting: a URL that parses is written out as text that parses to
// the same URL and is written out the same way again. Checked on the text as it is, on the text
// with "socks5://" before it (the form the proxy setting is retried in) and with "http://" and
// "https://" before it, which must give the same host as each other. Percent-decoding takes any
// bytes and gives back the bytes of a text that encodes all of them.
//
// Input: the text of the proxy setting.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/url.h"

namespace {

namespace url = zul_common::url;

// Longer settings find nothing new and only slow the run down.
constexpr size_t kMaxInput = 4096;

bool same_host(const std::optional<url::Host>& a, const std::optional<url::Host>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->kind == b->kind && a->serialize() == b->serialize());
}

bool same_url(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && same_host(a.host, b.host) && a.empty_host == b.empty_host &&
         a.port == b.port && a.username == b.username && a.password == b.password &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

std::string parts(const url::Url& u) {
  return fmt::format(
      "scheme {:?} host {} {:?} empty host {} port {} user {:?} password {:?} "
      "path {:?} query {:?} fragment {:?}",
      u.scheme, u.host ? static_cast<int>(u.host->kind) : -1, u.host ? u.host->serialize() : "",
      u.empty_host, u.port ? static_cast<int>(*u.port) : -1, u.username, u.password, u.path,
      u.query.value_or("(none)"), u.fragment.value_or("(none)"));
}

// The URL of `text`, when it parses, after checking that its text reads back as the same URL.
std::optional<url::Url> round_trip(std::string_view text) {
  auto parsed = url::parse(text);
  if (std::holds_alternative<url::ParseError>(parsed)) return std::nullopt;
  const url::Url& first = std::get<url::Url>(parsed);
  const std::string written = first.serialize();
  auto again = url::parse(written);
  if (auto* e = std::get_if<url::ParseError>(&again)) {
    std::fprintf(stderr, "%s does not parse: %s\n", written.c_str(),
                 std::string(url::error_name(*e)).c_str());
  }
  FUZZ_CHECK(std::holds_alternative<url::Url>(again));
  const url::Url& second = std::get<url::Url>(again);
  const std::string rewritten = second.serialize();
  if (rewritten != written || !same_url(first, second)) {
    std::fprintf(stderr, "%s\n  read as  %s\n  again as %s\n  written back as %s\n",
                 written.c_str(), parts(first).c_str(), parts(second).c_str(), rewritten.c_str());
  }
  FUZZ_CHECK(rewritten == written);
  FUZZ_CHECK(same_url(first, second));
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text = fuzz::text_of({data, size});

  round_trip(text);
  round_trip(fmt::format("socks5://{}", text));
  auto http = round_trip(fmt::format("http://{}", text));
  auto https = round_trip(fmt::format("https://{}", text));
  // Both schemes read the host alike; only their default ports differ.
  FUZZ_CHECK(http.has_value() == https.has_value());
  if (http) FUZZ_CHECK(same_host(http->host, https->host));

  const std::string decoded = url::percent_decode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text);
  std::string encoded;
  for (unsigned char c : text) encoded += fmt::format("%{:02x}", c);
  FUZZ_CHECK(url::percent_decode(encoded) == text);
  return 0;
}
