/*
 * Checks the head of an HTTP response in one forward pass and reports its status code, minor
 * version and number of header lines. A cursor over the caller's text hands out one byte at a
 * time, and the parser moves it from the status line through the headers, returning the first
 * error it meets. Text that ends early is an error inside a line but not between lines.
 */
#include "libs/zul_common/src/http_head.h"

#include <cstring>

namespace zul_common::http_head {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of its string, so a NUL byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Visible characters, blanks and bytes beyond ASCII (obsolete text), as reason phrases and
// header values may hold.
bool is_text_char(unsigned char c) {
  return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7f);
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // The end gives -1, which no byte can equal: 0xFF, for one, comes back as 255.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }
  // substr throws when pos_ lies beyond the end, so callers advance only past bytes they have
  // seen.
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void skip(size_t n) { pos_ += n; }

  // A line end: CR LF or a bare LF.
  std::optional<ParseError> newline() {
    if (peek() == '\r') {
      advance();
      if (peek() != '\n') return ParseError::NewLine;
    } else if (peek() != '\n') {
      return ParseError::NewLine;
    }
    advance();
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view error_text(ParseError error) {
  switch (error) {
    case ParseError::HeaderName:
      return "invalid header name";
    case ParseError::HeaderValue:
      return "invalid header value";
    case ParseError::NewLine:
      return "invalid new line";
    case ParseError::Status:
      return "invalid response status";
    case ParseError::Token:
      return "invalid token";
    case ParseError::TooManyHeaders:
      return "too many headers";
    case ParseError::Version:
      return "invalid HTTP version";
  }
  return "";
}

std::string_view error_name(ParseError error) {
  switch (error) {
    case ParseError::HeaderName:
      return "HeaderName";
    case ParseError::HeaderValue:
      return "HeaderValue";
    case ParseError::NewLine:
      return "NewLine";
    case ParseError::Status:
      return "Status";
    case ParseError::Token:
      return "Token";
    case ParseError::TooManyHeaders:
      return "TooManyHeaders";
    case ParseError::Version:
      return "Version";
  }
  return "";
}

std::variant<Response, ParseError> parse_response(std::string_view head, size_t max_headers) {
  Cursor in(head);
  Response response;
  // Empty lines before the status line are skipped.
  for (;;) {
    if (in.starts_with("\r\n")) {
      in.skip(2);
    } else if (in.starts_with("\n")) {
      in.skip(1);
    } else {
      break;
    }
  }
  // Nothing but empty lines, or no text at all, is not an error: the response goes back without a
  // code.
  if (in.at_end()) return response;

  if (!in.starts_with("HTTP/1.")) return ParseError::Version;
  in.skip(7);
  if (in.peek() != '0' && in.peek() != '1') return ParseError::Version;
  response.minor_version = in.peek() - '0';
  in.advance();
  if (in.peek() != ' ') return ParseError::Version;
  in.advance();

  uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    int c = in.peek();
    if (c < '0' || c > '9') return ParseError::Status;
    // For "407" the value runs 4, 40, 407. Three digits reach at most 999, which fits uint16_t.
    code = static_cast<uint16_t>(code * 10 + (c - '0'));
    in.advance();
  }
  // The reason phrase may be empty or missing along with its blank: "HTTP/1.1 200" followed
  // directly by a line end is accepted.
  if (in.peek() == ' ') {
    in.advance();
    while (in.peek() != '\r' && in.peek() != '\n') {
      // The end must be tested first: peek gives -1 there, which the cast turns into 0xFF, a valid
      // text character, and the loop would run on past the text.
      if (in.at_end() || !is_text_char(static_cast<unsigned char>(in.peek())))
        return ParseError::Status;
      in.advance();
    }
  } else if (in.peek() != '\r' && in.peek() != '\n') {
    return ParseError::Status;
  }
  if (auto e = in.newline()) return *e;
  response.code = code;

  for (;;) {
    if (in.peek() == '\r' || in.peek() == '\n') {
      if (auto e = in.newline()) return *e;
      return response;
    }
    // Text that stops right after a complete line is accepted even without the closing empty line.
    if (in.at_end()) return response;
    // Tested only once another header line has begun, so exactly max_headers lines followed by the
    // empty line still pass.
    if (response.header_count == max_headers) return ParseError::TooManyHeaders;
    size_t name_length = 0;
    while (!in.at_end() && in.peek() != ':') {
      // A blank is no token character, so "Name : x" and a continuation line that starts with a
      // blank both fail here.
      if (!is_token_char(static_cast<unsigned char>(in.peek()))) return ParseError::HeaderName;
      in.advance();
      ++name_length;
    }
    if (in.at_end() || name_length == 0) return ParseError::HeaderName;
    in.advance();
    while (in.peek() != '\r' && in.peek() != '\n') {
      if (in.at_end() || !is_text_char(static_cast<unsigned char>(in.peek())))
        return ParseError::HeaderValue;
      in.advance();
    }
    if (auto e = in.newline()) return *e;
    ++response.header_count;
  }
}

}  // namespace zul_common::http_head
