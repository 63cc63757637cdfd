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
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace zul_common::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  template <std::integral I>
  void integer(I v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    comma_ = true;
  }
  void f32(float v);
  void string(std::string_view s);

  void begin_object() { open('{'); }
  // The key of the next member; a value or a container must follow.
  void key(std::string_view k) {
    string(k);
    out_.push_back(':');
    comma_ = false;
  }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The buffer being written to.
  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
    comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;  // a value was written at this level, so the next one needs a ","
};

}  // namespace zul_common::json
