// The head of an HTTP/1.0 or HTTP/1.1 response (status line and header lines), as a proxy
// answers a CONNECT request.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace zul_common::http_head {

enum class ParseError { HeaderName, HeaderValue, NewLine, Status, Token, TooManyHeaders, Version };

// "invalid header name", "too many headers", "invalid response status", ...
std::string_view error_text(ParseError error);
// The variant name: "HeaderName", "TooManyHeaders", ...
std::string_view error_name(ParseError error);

struct Response {
  std::optional<uint16_t> code;  // none when the text holds no status line yet
  int minor_version = 1;
  size_t header_count = 0;
};

// Reads the status line and up to `max_headers` header lines of `head`, which ends with the
// empty line. Header names and values are checked for their characters, not interpreted.
std::variant<Response, ParseError> parse_response(std::string_view head, size_t max_headers);

}  // namespace zul_common::http_head
