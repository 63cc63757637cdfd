// The in-memory form of one parsed JSON text.
//
// A Document keeps the text's values exactly as the reader met them: object members in their
// order, repeated keys included, and every number as its lexeme, so that integer range checks
// and float conversion are exact and never go through a double. Strings are held with their
// escapes resolved.
//
// A Value is a cheap handle into a Document. It stays valid while the Document lives, also
// across moves of the Document. A Document is immutable once made; it may be read from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zul_common::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

namespace detail {

// Nodes lie in document order; a container's children follow it, each child followed by its
// own subtree, so the next sibling of a node is span() nodes further on. An object member is
// its key (a string node) followed by its value, which carries kMember. A node is two words,
// so a parsed text costs at most four times its size in nodes (the densest text, [0,0,...],
// has a node every two bytes).
struct Node {
  uint32_t head;  // kind, flags, and above kLengthShift the length or the child count
  uint32_t word;  // strings, numbers: offset of the text in the arena; containers: span
};

inline constexpr uint32_t kKindMask = 7;
inline constexpr uint32_t kTrue = 1 << 3;
inline constexpr uint32_t kNegative = 1 << 3;  // the lexeme starts with '-'
inline constexpr uint32_t kIntegral = 1 << 4;  // no fraction and no exponent
inline constexpr uint32_t kMember = 1 << 5;    // the node before is this value's key
inline constexpr uint32_t kLengthShift = 6;
// Longest text a Document holds; every length and count then fits above kLengthShift.
inline constexpr size_t kMaxTextLength = (size_t{1} << (32 - kLengthShift)) - 1;

inline Kind kind_of(const Node& n) {
  return static_cast<Kind>(n.head & kKindMask);
}
inline uint32_t length_of(const Node& n) {
  return n.head >> kLengthShift;
}
inline uint32_t span_of(const Node& n) {
  return kind_of(n) == Kind::Array || kind_of(n) == Kind::Object ? n.word : 1;
}

// The magnitude of an integral lexeme's digits; false when it does not fit 64 bits.
bool integer_magnitude(std::string_view digits, uint64_t& out);

class Parser;

}  // namespace detail

class Value {
 public:
  class Iterator {
   public:
    // `entry` is a child's first node: its key in an object, the child itself in an array.
    Iterator(const detail::Node* entry, const char* arena, bool object)
        : e_(entry), arena_(arena), object_(object) {}
    Value operator*() const { return Value(e_ + object_, arena_); }
    Iterator& operator++() {
      const detail::Node* v = e_ + object_;
      e_ = v + detail::span_of(*v);
      return *this;
    }
    bool operator==(const Iterator& o) const { return e_ == o.e_; }

   private:
    const detail::Node* e_;
    const char* arena_;
    bool object_;
  };
  struct Children {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };

  Kind kind() const { return detail::kind_of(*n_); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_empty_object() const { return is_object() && size() == 0; }

  // REQUIRES: is_bool().
  bool as_bool() const { return n_->head & detail::kTrue; }
  // The text with escapes resolved; well-formed UTF-8. REQUIRES: is_string().
  std::string_view as_string() const { return {arena_ + n_->word, detail::length_of(*n_)}; }

  // The number exactly as written. REQUIRES: is_number().
  std::string_view number_lexeme() const { return {arena_ + n_->word, detail::length_of(*n_)}; }
  // True and sets `out` when the number is written without fraction or exponent and its value
  // fits I; false otherwise (also for any value that is not a number).
  template <class I>
  bool to_integer(I& out) const;
  // The number converted to the nearest float (overflow gives an infinity); false for any
  // value that is not a number.
  bool to_f32(float& out) const;

  // Arrays and objects: the number of elements or members (repeated keys counted).
  uint32_t size() const { return detail::length_of(*n_); }
  // Arrays and objects: the elements or members in order. Members carry their key().
  Children children() const {
    const bool object = is_object();
    return {Iterator(n_ + 1, arena_, object), Iterator(n_ + n_->word, arena_, object)};
  }
  // The key of an object member; empty for any other value.
  std::string_view key() const {
    if (!(n_->head & detail::kMember)) return {};
    const detail::Node& k = n_[-1];
    return {arena_ + k.word, detail::length_of(k)};
  }

 private:
  friend class Document;
  Value(const detail::Node* n, const char* arena) : n_(n), arena_(arena) {}

  const detail::Node* n_;
  const char* arena_;
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Value root() const { return Value(nodes_.data(), arena_.get()); }

 private:
  friend class detail::Parser;
  Document() = default;

  std::vector<detail::Node> nodes_;
  std::unique_ptr<char[]> arena_;  // a copy of the text, strings resolved in place
};

template <class I>
bool Value::to_integer(I& out) const {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if (!is_number() || !(n_->head & detail::kIntegral)) return false;
  const bool negative = n_->head & detail::kNegative;
  uint64_t m;
  if (!detail::integer_magnitude(number_lexeme().substr(negative ? 1 : 0), m)) return false;
  if (negative) {
    if constexpr (std::is_unsigned_v<I>) {
      if (m != 0) return false;
      out = 0;
    } else {
      // The magnitude of the most negative value is one more than the largest.
      if (m > static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1) return false;
      out = m == 0 ? I{0} : static_cast<I>(-static_cast<I>(m - 1) - 1);
    }
    return true;
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(m);
  return true;
}

}  // namespace zul_common::json
