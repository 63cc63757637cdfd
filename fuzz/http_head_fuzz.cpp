// The reply head of an HTTP proxy: the head is cut from the stream where the proxy reader stops
// (the first empty line after CR LF), and the parser's result is compared with a reference that
// reads the head line by line: the status, the version, and one header per line up to the
// empty line.
//
// Input: a byte giving the most headers accepted, then the bytes the proxy sent.
#include <optional>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/http_head.h"

namespace {

namespace http_head = zul_common::http_head;
using http_head::ParseError;
using Parsed = std::variant<http_head::Response, ParseError>;

bool token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool text_char(unsigned char c) {
  return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7f);
}

// One line: its content up to the first CR or LF, and how the line ends.
struct Line {
  std::string_view content;
  std::optional<ParseError> end_error;  // a CR not followed by LF, or the text ending
  bool text_ended = false;              // no line end at all
};

Line line_at(std::string_view text, size_t& pos) {
  Line line;
  const size_t stop = text.find_first_of("\r\n", pos);
  if (stop == text.npos) {
    line.content = text.substr(pos);
    line.text_ended = true;
    pos = text.size();
    return line;
  }
  line.content = text.substr(pos, stop - pos);
  if (text[stop] == '\n') {
    pos = stop + 1;
  } else if (stop + 1 < text.size() && text[stop + 1] == '\n') {
    pos = stop + 2;
  } else {
    line.end_error = ParseError::NewLine;
    pos = text.size();
  }
  return line;
}

template <class F>
bool all_of(std::string_view s, F ok) {
  for (unsigned char c : s)
    if (!ok(c)) return false;
  return true;
}

Parsed reference(std::string_view text, size_t max_headers) {
  size_t pos = 0;
  while (text.substr(pos).starts_with("\r\n") || text.substr(pos).starts_with("\n"))
    pos += text[pos] == '\r' ? 2 : 1;
  http_head::Response r;
  if (pos == text.size()) return r;

  const Line status = line_at(text, pos);
  const std::string_view s = status.content;
  if (!s.starts_with("HTTP/1.") || s.size() < 9 || (s[7] != '0' && s[7] != '1') || s[8] != ' ')
    return ParseError::Version;
  r.minor_version = s[7] - '0';
  if (s.size() < 12 ||
      !all_of(s.substr(9, 3), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return ParseError::Status;
  const std::string_view after = s.substr(12);
  if (!after.empty()) {
    if (after[0] != ' ' || !all_of(after.substr(1), text_char)) return ParseError::Status;
  }
  if (status.text_ended) return ParseError::Status;
  if (status.end_error) return *status.end_error;
  r.code = static_cast<uint16_t>((s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0'));

  for (;;) {
    if (pos == text.size()) return r;
    const Line h = line_at(text, pos);
    if (h.content.empty() && !h.text_ended) {
      if (h.end_error) return *h.end_error;
      return r;  // the empty line ends the head
    }
    if (r.header_count == max_headers) return ParseError::TooManyHeaders;
    const size_t colon = h.content.find(':');
    const std::string_view name = h.content.substr(0, colon);
    if (!all_of(name, token_char) || name.empty()) return ParseError::HeaderName;
    if (colon == h.content.npos) {
      // The name runs into a line end (not a token character) or to the end of the text.
      return ParseError::HeaderName;
    }
    if (!all_of(h.content.substr(colon + 1), text_char)) return ParseError::HeaderValue;
    if (h.text_ended) return ParseError::HeaderValue;
    if (h.end_error) return *h.end_error;
    ++r.header_count;
  }
}

bool same(const Parsed& a, const Parsed& b) {
  if (a.index() != b.index()) return false;
  if (const auto* e = std::get_if<ParseError>(&a)) return *e == std::get<ParseError>(b);
  const auto& x = std::get<http_head::Response>(a);
  const auto& y = std::get<http_head::Response>(b);
  return x.code == y.code && x.minor_version == y.minor_version && x.header_count == y.header_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const size_t max_headers = input.byte() % 8;
  const std::string_view stream = fuzz::text_of(input.rest());

  // The parser on its own, on any text.
  FUZZ_CHECK(same(http_head::parse_response(stream, max_headers), reference(stream, max_headers)));

  // As the proxy reader hands it over: the head up to and including the first CR LF CR LF.
  const size_t end = stream.find("\r\n\r\n");
  if (end == stream.npos) return 0;
  const std::string_view head = stream.substr(0, end + 4);
  const Parsed parsed = http_head::parse_response(head, max_headers);
  FUZZ_CHECK(same(parsed, reference(head, max_headers)));
  if (const auto* r = std::get_if<http_head::Response>(&parsed)) {
    // A head read whole either holds a status line or nothing but empty lines, and every line
    // between the status line and the empty line is one header.
    if (!r->code) {
      FUZZ_CHECK(head.find_first_not_of("\r\n") == head.npos);
    } else {
      size_t lines = 0;
      for (char c : head) lines += c == '\n';
      size_t leading = 0;
      while (head.substr(leading).starts_with("\r\n") || head.substr(leading).starts_with("\n"))
        leading += head[leading] == '\r' ? 2 : 1;
      size_t skipped = 0;
      for (char c : head.substr(0, leading)) skipped += c == '\n';
      FUZZ_CHECK(r->header_count + 2 + skipped <= lines);
    }
  }
  return 0;
}
