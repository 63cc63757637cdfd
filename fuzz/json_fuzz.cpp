// The strict JSON reader against nlohmann::json as the reference reader, and the typed decoding
// of a message: decode, encode, decode gives the same message and the same text.
//
// Input: the text of one frame.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/json/reader.h"
#include "libs/zul_common/src/json/writer.h"
#include "src/ipc/data.h"

namespace {

namespace zj = zul_common::json;
using Ref = nlohmann::json;

// The document as the reference holds it: a later repeated key wins, integers that fit 64 bits
// are integers, every other number the nearest double.
Ref to_reference(zj::Value v) {
  switch (v.kind()) {
    case zj::Kind::Null:
      return nullptr;
    case zj::Kind::Bool:
      return v.as_bool();
    case zj::Kind::String:
      return std::string(v.as_string());
    case zj::Kind::Number: {
      int64_t i;
      uint64_t u;
      if (v.to_integer(i)) return i;
      if (v.to_integer(u)) return u;
      return std::strtod(std::string(v.number_lexeme()).c_str(), nullptr);
    }
    case zj::Kind::Array: {
      Ref out = Ref::array();
      for (zj::Value e : v.children()) out.push_back(to_reference(e));
      return out;
    }
    case zj::Kind::Object: {
      Ref out = Ref::object();
      for (zj::Value m : v.children()) out[std::string(m.key())] = to_reference(m);
      return out;
    }
  }
  std::abort();
}

// The reference refuses a number beyond the range of a double; JSON itself does not.
bool holds_overflowing_number(zj::Value v) {
  if (v.is_number()) {
    return !std::isfinite(std::strtod(std::string(v.number_lexeme()).c_str(), nullptr));
  }
  if (!v.is_array() && !v.is_object()) return false;
  for (zj::Value e : v.children())
    if (holds_overflowing_number(e)) return true;
  return false;
}

size_t depth_of(const Ref& j) {
  if (!j.is_structured()) return 0;
  size_t deepest = 0;
  for (const Ref& e : j) deepest = std::max(deepest, depth_of(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of({data, size});

  zul_common::Result<zj::Document> doc = zj::parse(text);
  const Ref reference = Ref::parse(text.begin(), text.end(), nullptr, false);
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos) {
    // The reference skips a byte-order mark and ends the text at a NUL; the local protocol
    // allows neither.
    FUZZ_CHECK(!doc);
  } else if (reference.is_discarded()) {
    FUZZ_CHECK(!doc || holds_overflowing_number(doc->root()));
  } else if (depth_of(reference) > static_cast<size_t>(zj::kMaxDepth)) {
    FUZZ_CHECK(!doc);
  } else {
    FUZZ_CHECK(doc.ok());
    FUZZ_CHECK(to_reference(doc->root()) == reference);
  }

  zul_common::Result<libkorvel::ipc::Data> message = libkorvel::ipc::decode_data(text);
  if (!message) return 0;
  FUZZ_CHECK(doc.ok());
  const std::string encoded = libkorvel::ipc::encode_data(*message);
  zul_common::Result<libkorvel::ipc::Data> again = libkorvel::ipc::decode_data(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(static_cast<const libkorvel::ipc::Data::Variant&>(*again) ==
             static_cast<const libkorvel::ipc::Data::Variant&>(*message));
  FUZZ_CHECK(libkorvel::ipc::encode_data(*again) == encoded);

  // The writer's text is JSON the reference reads, also in its pretty layout.
  const Ref written = Ref::parse(encoded, nullptr, false);
  FUZZ_CHECK(!written.is_discarded());
  FUZZ_CHECK(Ref::parse(zj::pretty(encoded), nullptr, false) == written);
  std::string appended = "\x01\x02";
  libkorvel::ipc::encode_data_append(appended, *message);
  FUZZ_CHECK(appended == "\x01\x02" + encoded);
  return 0;
}
