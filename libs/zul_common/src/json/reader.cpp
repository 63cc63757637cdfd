#include "libs/zul_common/src/json/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "libs/zul_common/src/text.h"

namespace zul_common::json {

namespace detail {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// No more nodes than a text of this shape can make: one for the outermost value, one more
// for each ",", ":", "[" and "{" outside strings. Reserving that many up front spares the
// re-allocations whose old and new blocks would both be held at once.
size_t node_bound(std::string_view text) {
  size_t n = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    n += c == ',' || c == ':' || c == '[' || c == '{';
  }
  return n;
}

}  // namespace

// Recursive descent over a copy of the text that becomes the document's arena. Strings are
// resolved in place: an escape is never shorter than what it stands for, so the resolved text
// never overtakes the text still to be read.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    doc_.arena_ = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::memcpy(doc_.arena_.get(), text.data(), text.size());
    begin_ = reinterpret_cast<unsigned char*>(doc_.arena_.get());
    p_ = begin_;
    end_ = begin_ + text.size();
    doc_.nodes_.reserve(node_bound(text));
  }

  Result<Document> run() {
    skip_ws();
    if (!value(false)) return fail();
    skip_ws();
    if (p_ != end_) return fail();
    return std::move(doc_);
  }

 private:
  Error fail() const {
    return Error::msg("invalid JSON text at byte " + std::to_string(p_ - begin_));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A node of `kind`; `member` when it is the value of an object member, whose key node
  // precedes it.
  uint32_t push(Kind kind, uint32_t flags, bool member, uint32_t word = 0) {
    doc_.nodes_.push_back(Node{static_cast<uint32_t>(kind) | flags | (member ? kMember : 0), word});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // A string or number node for the text at `off`, `len` bytes long.
  void push_text(Kind kind, uint32_t flags, bool member, uint32_t off, uint32_t len) {
    push(kind, flags | len << kLengthShift, member, off);
  }

  bool value(bool member) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return container(Kind::Object, member);
      case '[':
        return container(Kind::Array, member);
      case '"': {
        uint32_t off, len;
        if (!string(off, len)) return false;
        push_text(Kind::String, 0, member, off, len);
        return true;
      }
      case 't':
        return literal("true", Kind::Bool, kTrue, member);
      case 'f':
        return literal("false", Kind::Bool, 0, member);
      case 'n':
        return literal("null", Kind::Null, 0, member);
      default:
        return number(member);
    }
  }

  bool literal(std::string_view word, Kind kind, uint32_t flags, bool member) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()))
      return false;
    p_ += word.size();
    push(kind, flags, member);
    return true;
  }

  bool enter() { return ++depth_ <= kMaxDepth; }

  void close(uint32_t i, uint32_t count) {
    doc_.nodes_[i].word = static_cast<uint32_t>(doc_.nodes_.size() - i);
    doc_.nodes_[i].head |= count << kLengthShift;
    --depth_;
  }

  // An array or an object, at its opening bracket.
  bool container(Kind kind, bool member) {
    const unsigned char closing = kind == Kind::Array ? ']' : '}';
    ++p_;
    if (!enter()) return false;
    const uint32_t i = push(kind, 0, member);
    uint32_t count = 0;
    skip_ws();
    if (p_ != end_ && *p_ == closing) {
      ++p_;
      close(i, 0);
      return true;
    }
    while (true) {
      if (kind == Kind::Object && !member_key()) return false;
      if (!value(kind == Kind::Object)) return false;
      ++count;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == closing) break;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
    ++p_;
    close(i, count);
    return true;
  }

  // A member's key, as the node before its value, and the colon after it.
  bool member_key() {
    uint32_t off, len;
    if (p_ == end_ || *p_ != '"' || !string(off, len)) return false;
    push_text(Kind::String, 0, false, off, len);
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // At the opening quote.
  bool string(uint32_t& off, uint32_t& len) {
    ++p_;
    unsigned char* const begin = p_;
    while (p_ != end_ && kPlainStringByte[*p_]) ++p_;
    unsigned char* out = p_;  // where resolved text goes; equal to p_ until the first escape
    while (true) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const size_t n = text::utf8_sequence_length(
            std::string_view(reinterpret_cast<const char*>(p_), end_ - p_));
        if (n == 0) return false;
        if (out != p_) std::memmove(out, p_, n);
        out += n;
        p_ += n;
      }
      unsigned char* const run = p_;
      while (p_ != end_ && kPlainStringByte[*p_]) ++p_;
      if (out != run) std::memmove(out, run, p_ - run);
      out += p_ - run;
    }
    ++p_;
    off = static_cast<uint32_t>(begin - begin_);
    len = static_cast<uint32_t>(out - begin);
    return true;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_digit(p_[k]);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // At the backslash.
  bool escape(unsigned char*& out) {
    ++p_;
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out++ = c;
        return true;
      case 'b':
        *out++ = '\b';
        return true;
      case 'f':
        *out++ = '\f';
        return true;
      case 'n':
        *out++ = '\n';
        return true;
      case 'r':
        *out++ = '\r';
        return true;
      case 't':
        *out++ = '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    out += text::encode_utf8(static_cast<char32_t>(cp), reinterpret_cast<char*>(out));
    return true;
  }

  bool number(bool member) {
    const unsigned char* const begin = p_;
    uint32_t flags = kIntegral;
    if (*p_ == '-') {
      flags |= kNegative;
      ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0')
      ++p_;
    else
      digits();
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      flags &= ~kIntegral;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      flags &= ~kIntegral;
    }
    push_text(Kind::Number, flags, member, static_cast<uint32_t>(begin - begin_),
              static_cast<uint32_t>(p_ - begin));
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  Document doc_;
  unsigned char* begin_;
  unsigned char* p_;
  unsigned char* end_;
  int depth_ = 0;
};

}  // namespace detail

Result<Document> parse(std::string_view text) {
  // Lengths and counts are held in 26 bits; frames never come near that size.
  if (text.size() > detail::kMaxTextLength) return Error::msg("JSON text too long");
  return detail::Parser(text).run();
}

}  // namespace zul_common::json
