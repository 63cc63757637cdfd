// The compact JSON writer of the local protocol.
//
// A Writer appends one JSON text to a caller's buffer, with no whitespace at all. It places
// the "," separators itself: each value, key and container is written through one call, and
// the caller only keeps the structure balanced (a key before each member value, every
// begin_* closed by its end_*). Writing never fails and allocates nothing beyond the growth
// of the buffer.
//
// Forms written:
//   strings  '"' and '\' escaped, \b \f \n \r \t for those controls, every other byte below
//            0x20 as \u00xx with lower-case hex; "/", 0x7F and non-ASCII bytes unchanged
//   integers plain decimal
//   f32      the shortest digits that read back to the same float, laid out as 1.0, 12.34,
//            0.001234, 12340000000.0, 1e30 or 1.234e33; NaN and the infinities as null
//
// Not thread-safe; one Writer per buffer.
//
// pretty() lays out a compact text over lines for files that people read: every member of an
// object and every element of a non-empty array on a line of its own, indented by two spaces
// per level, ": " between a key and its value, a non-empty container's closing bracket on a
// line of its own at the indentation of the line that opened it, "{}" and "[]" for empty
// ones, no line feed at the end. Scalars are copied as the Writer wrote them, so numbers and
// strings follow the same rules in both forms.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstring>
#include <string>
#include <string_view>

namespace zul_common::json {

class Writer {
 public:
  // Appends after what `out` already holds. `out` may hold spare bytes while the Writer lives;
  // it holds exactly the text written so far once the Writer is gone.
  explicit Writer(std::string& out) : out_(out), pos_(out.size()) {}
  ~Writer() { out_.resize(pos_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  template <std::integral I>
  void integer(I v) {
    char* p = room(24);
    if (comma_) *p++ = ',';
    pos_ = static_cast<size_t>(std::to_chars(p, p + 22, v).ptr - out_.data());
    comma_ = true;
  }
  void f32(float v);
  void string(std::string_view s);

  void begin_object() { open('{'); }
  // The key of the next member; a value or a container must follow.
  void key(std::string_view k) {
    string(k);
    put_char(':');
    comma_ = false;
  }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

 private:
  // At least n writable bytes at pos_.
  char* room(size_t n) {
    if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n + 256));
    return out_.data() + pos_;
  }
  void put(const char* s, size_t n) {
    char* p = room(n);
    // Most pieces are a few bytes, where a loop beats a library copy call.
    if (n <= 16)
      for (size_t i = 0; i < n; ++i) p[i] = s[i];
    else
      std::memcpy(p, s, n);
    pos_ += n;
  }
  void put_char(char c) {
    *room(1) = c;
    ++pos_;
  }
  void separate() {
    if (comma_) put_char(',');
  }
  void scalar(std::string_view text) {
    separate();
    put(text.data(), text.size());
    comma_ = true;
  }
  void open(char c) {
    separate();
    put_char(c);
    comma_ = false;
  }
  void close(char c) {
    put_char(c);
    comma_ = true;
  }

  std::string& out_;
  size_t pos_;          // end of the text written so far
  bool comma_ = false;  // a value was written at this level, so the next one needs a ","
};

// The pretty layout of `compact`. REQUIRES: `compact` is one JSON text as a Writer writes it
// (no whitespace between tokens). Pure; never fails.
std::string pretty(std::string_view compact);

}  // namespace zul_common::json
