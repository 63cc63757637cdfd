#include "libs/zul_common/src/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace zul_common::url {

namespace {

using Outcome = std::variant<Url, ParseError>;

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr SpecialScheme kSpecial[] = {{"ftp", 21},    {"file", -1}, {"http", 80},
                                      {"https", 443}, {"ws", 80},   {"wss", 443}};

const SpecialScheme* special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The percent-encode sets, as predicates over one byte.
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7e;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class Set>
void encode_into(std::string& out, std::string_view text, Set in_set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// One number of an IPv4 address: decimal, octal after "0", hexadecimal after "0x".
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xffffffffULL * 256) value = 0xffffffffULL * 256;  // large enough to refuse
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t n = numbers.size();
  uint64_t limit = 1ULL << (8 * (5 - n));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(value);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

bool has_forbidden_domain_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); });
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x7f; });
}

// A label in its ASCII-compatible encoding, which must decode to a valid label.
bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split(domain, '.')) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

// The errors that the URL Standard's reading of UTS #46 switches off (CheckHyphens and
// VerifyDnsLength false): hyphens at a label's ends or in its third and fourth places, empty
// labels, and label and name lengths.
constexpr uint32_t kToleratedIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaCloser>;

// UTS #46 processing, non-transitional, with the bidi and joiner rules and without the STD3
// rules. Opened once: a processor that exists is safe for concurrent use. None only when ICU
// cannot load its data.
const UIDNA* idna_processor() {
  static const IdnaPtr processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    IdnaPtr opened(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                       UIDNA_CHECK_CONTEXTJ,
                                   &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return processor.get();
}

enum class Direction { ToAscii, ToUnicode };

// One UTS #46 pass over UTF-8 `text` (a whole name, or one label for ToUnicode), with its
// error bits. None when ICU fails outright.
std::optional<std::pair<std::string, uint32_t>> idna_pass(const UIDNA* idna, std::string_view text,
                                                          Direction direction) {
  auto run = [&](std::string& out, UIDNAInfo& info, UErrorCode& status) {
    const auto length = static_cast<int32_t>(text.size());
    const auto capacity = static_cast<int32_t>(out.size());
    return direction == Direction::ToAscii
               ? uidna_nameToASCII_UTF8(idna, text.data(), length, out.data(), capacity, &info,
                                        &status)
               : uidna_labelToUnicodeUTF8(idna, text.data(), length, out.data(), capacity, &info,
                                          &status);
  };
  std::string out(text.size() * 2 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = run(out, info, status);
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0 && length > 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return std::make_pair(std::move(out), static_cast<uint32_t>(info.errors));
  }
  return std::nullopt;
}

// An "xn--" label that decodes to a label beginning with "xn--" again: UTS #46 refuses it when
// hyphens are not checked, which ICU reports only as a hyphen error.
bool decodes_to_ace_prefix(const UIDNA* idna, std::string_view ascii) {
  for (std::string_view label : split(ascii, '.')) {
    if (!label.starts_with("xn--")) continue;
    auto decoded = idna_pass(idna, label, Direction::ToUnicode);
    if (!decoded || decoded->first.starts_with("xn--")) return true;
  }
  return false;
}

// The ASCII form of a domain (UTF-8 bytes) as the URL Standard's "domain to ASCII" gives it for
// the hosts of schemes browsers know. A domain of ASCII without "xn--" labels is only
// lower-cased. None when the conversion fails: characters UTS #46 does not allow, an "xn--"
// label that does not decode to a valid label, joiners out of context, a right-to-left label
// that breaks the bidi rule, bytes that are not UTF-8, or nothing left.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_ace_label(domain)) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  const UIDNA* idna = idna_processor();
  if (idna == nullptr) return std::nullopt;
  auto converted = idna_pass(idna, domain, Direction::ToAscii);
  if (!converted || (converted->second & ~kToleratedIdnaErrors) != 0) return std::nullopt;
  std::string ascii = std::move(converted->first);
  if (ascii.empty() || decodes_to_ace_prefix(idna, ascii)) return std::nullopt;
  return ascii;
}

std::variant<Host, ParseError> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return ParseError::InvalidIpv6Address;
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return ParseError::InvalidIpv6Address;
    Host host;
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *pieces;
    return host;
  }
  Host host;
  if (!is_special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c)))
        return ParseError::InvalidDomainCharacter;
    }
    encode_into(host.domain, input, in_c0_control_set);
    return host;
  }
  std::string decoded = percent_decode(input);
  if (decoded.empty()) return ParseError::EmptyHost;
  // An ASCII character keeps its meaning through the IDNA mapping (only its case may change),
  // so one that no domain may hold is refused as such, not as an IDNA failure; the mapping can
  // also make one out of another character (a full-width "%"), hence the second look.
  if (has_forbidden_domain_char(decoded)) return ParseError::InvalidDomainCharacter;
  std::optional<std::string> converted = domain_to_ascii(decoded);
  if (!converted) return ParseError::IdnaError;
  std::string ascii = std::move(*converted);
  if (has_forbidden_domain_char(ascii)) return ParseError::InvalidDomainCharacter;
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return ParseError::InvalidIpv4Address;
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.domain = std::move(ascii);
  return host;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: segments cut at "/" (and "\" for known schemes), dot segments
// applied, each segment percent-encoded.
std::string parse_path(std::string_view text, bool is_special) {
  std::vector<std::string> segments;
  std::string current;
  size_t i = 0;
  if (!text.empty() && (text[0] == '/' || (is_special && text[0] == '\\'))) i = 1;
  for (;; ++i) {
    bool end = i >= text.size();
    char c = end ? 0 : text[i];
    if (end || c == '/' || (is_special && c == '\\')) {
      if (is_double_dot(current)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(current)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(current);
      }
      current.clear();
      if (end) break;
      continue;
    }
    current += c;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    encode_into(out, s, in_path_set);
  }
  return out;
}

// Splits off "?query" and "#fragment" from what follows the authority (or the scheme).
void parse_rest(Url& url, std::string_view rest, bool is_special, bool opaque) {
  std::string_view fragment, query, path = rest;
  bool has_fragment = false, has_query = false;
  if (size_t h = path.find('#'); h != std::string_view::npos) {
    fragment = path.substr(h + 1);
    path = path.substr(0, h);
    has_fragment = true;
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  if (opaque) {
    encode_into(url.path, path, in_c0_control_set);
  } else if (is_special || !path.empty()) {
    url.path = parse_path(path, is_special);
  }
  if (has_query) {
    url.query.emplace();
    if (is_special) {
      encode_into(*url.query, query, in_special_query_set);
    } else {
      encode_into(*url.query, query, in_query_set);
    }
  }
  if (has_fragment) {
    url.fragment.emplace();
    encode_into(*url.fragment, fragment, in_fragment_set);
  }
}

// "user:pass@host:port" up to (not including) the path.
std::optional<ParseError> parse_authority(Url& url, std::string_view authority,
                                          const SpecialScheme* spec) {
  std::string_view host_port = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    encode_into(url.username, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      encode_into(url.password, userinfo.substr(colon + 1), in_userinfo_set);
    }
    if (host_port.empty()) return ParseError::EmptyHost;
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host_text.empty()) return ParseError::EmptyHost;
    std::string_view port_text = host_port.substr(colon + 1);
    if (!port_text.empty()) {
      uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return ParseError::InvalidPort;
        port = port * 10 + (c - '0');
        if (port > 65535) return ParseError::InvalidPort;
      }
      if (!spec || spec->default_port != static_cast<int>(port)) {
        url.port = static_cast<uint16_t>(port);
      }
    }
  }
  if (spec && host_text.empty()) return ParseError::EmptyHost;
  // An empty host of a scheme browsers do not know counts as no host at all.
  if (host_text.empty()) {
    url.empty_host = true;
    return std::nullopt;
  }
  auto host = parse_host(host_text, spec != nullptr);
  if (auto* e = std::get_if<ParseError>(&host)) return *e;
  url.host = std::get<Host>(std::move(host));
  return std::nullopt;
}

}  // namespace

std::string_view error_text(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::IdnaError:
      return "invalid international domain name";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
  }
  return "";
}

std::string_view error_name(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "EmptyHost";
    case ParseError::IdnaError:
      return "IdnaError";
    case ParseError::InvalidPort:
      return "InvalidPort";
    case ParseError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case ParseError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case ParseError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case ParseError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
  }
  return "";
}

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Domain:
      return domain;
    case Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff,
                         ipv4 & 0xff);
    case Kind::Ipv6: {
      // The first longest run of two or more zero pieces is written as "::".
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = (j == i) ? i + 1 : j;
      }
      std::string out = "[";
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          out += (i == 0) ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      return out + "]";
    }
  }
  return "";
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (scheme == "file" || empty_host) {
    out += "//";
  } else if (path.starts_with("//")) {
    // Without the "/." the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::variant<Url, ParseError> parse(std::string_view raw) {
  // Leading and trailing controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (input.empty() || !is_alpha(input[0])) return ParseError::RelativeUrlWithoutBase;
  size_t colon = 0;
  while (colon < input.size() && input[colon] != ':') {
    char c = input[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return ParseError::RelativeUrlWithoutBase;
    ++colon;
  }
  if (colon == input.size()) return ParseError::RelativeUrlWithoutBase;

  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  const SpecialScheme* spec = special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto is_slash = [&](char c) { return c == '/' || (spec && c == '\\'); };

  if (spec && url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of("/\\?#");
      std::string_view host_text = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (auto* e = std::get_if<ParseError>(&host)) return *e;
        Host h = std::get<Host>(std::move(host));
        if (!(h.kind == Host::Kind::Domain && h.domain == "localhost")) url.host = std::move(h);
      }
    }
    parse_rest(url, rest, true, false);
    return url;
  }

  bool has_authority = false;
  if (spec) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t end = spec ? rest.find_first_of("/\\?#") : rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto e = parse_authority(url, authority, spec)) return *e;
    parse_rest(url, rest, spec != nullptr, false);
    return url;
  }
  parse_rest(url, rest, false, !rest.starts_with("/"));
  return url;
}

}  // namespace zul_common::url
