// Test-side wire writing for the rendezvous codec tests: hex text, and frames assembled by hand
// from field numbers, wire types and values, independently of the codec under test.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_wire {

using Bytes = std::vector<uint8_t>;

// "A2 01 00" -> {0xA2, 0x01, 0x00}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_tag(Bytes& out, uint32_t number, uint32_t wire_type) {
  put_varint(out, uint64_t{number} << 3 | wire_type);
}

inline void put_delimited(Bytes& out, uint32_t number, const Bytes& value) {
  put_tag(out, number, 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

inline void put_fixed(Bytes& out, uint32_t number, uint64_t value, int size) {
  put_tag(out, number, size == 4 ? 5 : 1);
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace test_wire

namespace test_wire {

// A transcription of the message tables, kept apart from the codec's own so that the two check
// each other. Kinds: i int32, e enumeration, b bool, u uint64, s string, y bytes, S repeated
// string, Y repeated bytes, m nested message, r repeated message (`nested` names the type).
struct FieldSpec {
  uint32_t number;
  char kind;
  const char* nested = nullptr;
};

struct TypeSpec {
  const char* name;
  uint32_t member_number;  // 0 for the nested types
  std::vector<FieldSpec> plain;
  std::vector<FieldSpec> oneof;  // written after the plain fields
};

inline const std::vector<TypeSpec>& type_specs() {
  static const std::vector<TypeSpec> specs = {
      {"WrappedUint64", 0, {{1, 'u'}}, {}},
      {"WrappedText", 0, {{1, 's'}}, {}},
      {"TextPair", 0, {{1, 's'}, {2, 's'}}, {}},
      {"Member6", 6, {{1, 's'}, {2, 'i'}}, {}},
      {"Member7", 7, {{2, 'b'}}, {}},
      {"PunchHoleRequest",
       8,
       {{1, 's'},
        {2, 'i'},
        {3, 's'},
        {4, 'i'},
        {5, 's'},
        {6, 's'},
        {7, 'i'},
        {8, 'b'},
        {9, 'i'},
        {10, 'y'}},
       {}},
      {"PunchHole",
       9,
       {{1, 'y'},
        {2, 's'},
        {3, 'i'},
        {4, 'i'},
        {5, 'b'},
        {6, 'i'},
        {7, 'y'},
        {8, 'm', "WrappedUint64"},
        {9, 'm', "WrappedText"}},
       {}},
      {"PunchHoleSent",
       10,
       {{1, 'y'}, {2, 's'}, {3, 's'}, {4, 'i'}, {5, 's'}, {6, 'i'}, {7, 'y'}},
       {}},
      {"PunchHoleResponse",
       11,
       {{1, 'y'}, {2, 'y'}, {3, 'i'}, {4, 's'}, {7, 's'}, {8, 'i'}, {9, 'b'}, {10, 'i'}, {11, 'y'}},
       {{5, 'e'}, {6, 'b'}}},
      {"FetchLocalAddr",
       12,
       {{1, 'y'}, {2, 's'}, {3, 'y'}, {4, 'm', "WrappedUint64"}, {5, 'm', "WrappedText"}},
       {}},
      {"LocalAddr", 13, {{1, 'y'}, {2, 'y'}, {3, 's'}, {4, 's'}, {5, 's'}, {6, 'y'}}, {}},
      {"ConfigUpdate", 14, {{1, 'i'}, {2, 'S'}}, {}},
      {"RegisterPk", 15, {{1, 's'}, {2, 'y'}, {3, 'y'}, {4, 's'}, {5, 'b'}}, {}},
      {"Member16", 16, {{1, 'e'}, {2, 'i'}}, {}},
      {"Member17", 17, {{1, 's'}}, {}},
      {"RequestRelay",
       18,
       {{1, 's'},
        {2, 's'},
        {3, 'y'},
        {4, 's'},
        {5, 'b'},
        {6, 's'},
        {7, 'i'},
        {8, 's'},
        {9, 'm', "WrappedUint64"},
        {10, 'm', "WrappedText"}},
       {}},
      {"RelayResponse",
       19,
       {{1, 'y'}, {2, 's'}, {3, 's'}, {6, 's'}, {7, 's'}, {9, 'i'}, {10, 'y'}, {11, 'i'}},
       {{4, 's'}, {5, 'y'}}},
      {"TestNatRequest", 20, {{1, 'i'}}, {}},
      {"TestNatResponse", 21, {{1, 'i'}, {2, 'm', "ConfigUpdate"}}, {}},
      {"PeerDiscovery",
       22,
       {{1, 's'}, {2, 's'}, {3, 's'}, {4, 's'}, {5, 's'}, {6, 's'}, {7, 's'}},
       {}},
      {"Member23", 23, {{1, 's'}, {2, 'S'}}, {}},
      {"Member24", 24, {{1, 'y'}}, {}},
      {"KeyExchangeMessage", 25, {{1, 'Y'}}, {}},
      {"Member26", 26, {{1, 's'}}, {}},
      {"HttpProxyRequest", 27, {{1, 's'}, {2, 's'}, {3, 'r', "TextPair"}, {4, 'y'}}, {}},
      {"HttpProxyResponse", 28, {{1, 'i'}, {2, 'r', "TextPair"}, {3, 'y'}, {4, 's'}}, {}},
  };
  return specs;
}

inline const TypeSpec& type_spec(std::string_view name) {
  for (const TypeSpec& t : type_specs()) {
    if (name == t.name) return t;
  }
  throw std::logic_error("no such type");
}

// How a generated body looks.
struct BodyOptions {
  int oneof_index = -1;     // the oneof alternative to set, -1 for none
  bool unknown = false;     // unknown fields of every wire type, here and in nested
  bool group = false;       // a group in front, here and in nested (never written back)
  int bad_utf8_field = -1;  // index of a plain string field given invalid UTF-8
  std::vector<size_t>* boundaries = nullptr;  // offsets where a top-level field ends
};

// The unknown fields every generated body carries when asked: numbers above every declared
// one, in the order the codec writes them back. `mark` is called after each field.
inline void put_unknown(Bytes& out, const std::function<void()>& mark) {
  put_fixed(out, 40, 0x11223344, 4);
  mark();
  put_fixed(out, 40, 0x0102030405060708ULL, 8);
  mark();
  put_tag(out, 40, 0);
  put_varint(out, 300);
  mark();
  put_delimited(out, 40, Bytes{'u'});
  mark();
  put_tag(out, 41, 0);
  put_varint(out, 1);
  mark();
}

// A group under an undeclared number, holding a value of each kind and a group of its own.
inline Bytes group_block() {
  Bytes out;
  put_tag(out, 42, 3);
  put_tag(out, 43, 0);
  put_varint(out, 5);
  put_fixed(out, 43, 9, 4);
  put_fixed(out, 43, 9, 8);
  put_tag(out, 44, 3);
  put_delimited(out, 1, Bytes{0x0C});  // an end-group byte inside a value ends nothing
  put_tag(out, 44, 4);
  put_tag(out, 42, 4);
  return out;
}

inline Bytes body(const TypeSpec& type, const BodyOptions& opt);

inline void put_value(Bytes& out, const FieldSpec& f, const BodyOptions& opt, bool bad_utf8,
                      const std::function<void()>& mark) {
  const uint32_t n = f.number;
  BodyOptions nested_opt{.unknown = opt.unknown, .group = opt.group};
  switch (f.kind) {
    case 'i':
    case 'e': {
      const int64_t v = n % 2 ? -int64_t(n * 1000 + 7) : int64_t(n * 1000 + 7);
      put_tag(out, n, 0);
      put_varint(out, static_cast<uint64_t>(v));
      break;
    }
    case 'b':
      put_tag(out, n, 0);
      put_varint(out, 1);
      break;
    case 'u':
      put_tag(out, n, 0);
      put_varint(out, (uint64_t{1} << 40) + n);
      break;
    case 's': {
      Bytes text = {'s', static_cast<uint8_t>('0' + n % 10), 0xC3, 0xA9};
      if (bad_utf8) text = {'s', 0xC3, 0x28};
      put_delimited(out, n, text);
      break;
    }
    case 'y':
      put_delimited(out, n, Bytes{0xFF, static_cast<uint8_t>(n), 0x00});
      break;
    case 'S':
      put_delimited(out, n, Bytes{});
      mark();
      put_delimited(out, n, Bytes{'s', static_cast<uint8_t>('0' + n % 10)});
      break;
    case 'Y':
      put_delimited(out, n, Bytes{});
      mark();
      put_delimited(out, n, Bytes{0x80, static_cast<uint8_t>(n)});
      break;
    case 'm':
      put_delimited(out, n, body(type_spec(f.nested), nested_opt));
      break;
    case 'r':
      put_delimited(out, n, body(type_spec(f.nested), nested_opt));
      mark();
      put_delimited(out, n, Bytes{});
      break;
  }
  mark();
}

// The body of a message of `type` with every plain field set to a value that is not its
// default, in the order the codec writes them.
inline Bytes body(const TypeSpec& type, const BodyOptions& opt) {
  Bytes out;
  const std::function<void()> mark = [&] {
    if (opt.boundaries) opt.boundaries->push_back(out.size());
  };
  if (opt.group) {
    Bytes g = group_block();
    out.insert(out.end(), g.begin(), g.end());
    mark();
  }
  for (size_t i = 0; i < type.plain.size(); ++i) {
    put_value(out, type.plain[i], opt, static_cast<int>(i) == opt.bad_utf8_field, mark);
  }
  if (opt.oneof_index >= 0) {
    put_value(out, type.oneof[static_cast<size_t>(opt.oneof_index)], opt, false, mark);
  }
  if (opt.unknown) put_unknown(out, mark);
  return out;
}

// A frame holding one member of `type` with the given body.
inline Bytes member_frame(const TypeSpec& type, const Bytes& member_body) {
  Bytes out;
  put_delimited(out, type.member_number, member_body);
  return out;
}

}  // namespace test_wire
