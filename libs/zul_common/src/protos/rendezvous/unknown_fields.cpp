#include "libs/zul_common/src/protos/rendezvous/unknown_fields.h"

#include <algorithm>

namespace zul_common::rendezvous {

UnknownField& UnknownFields::entry(uint32_t number) {
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const UnknownField& f, uint32_t n) { return f.number < n; });
  if (it == fields.end() || it->number != number) {
    it = fields.insert(it, UnknownField{});
    it->number = number;
  }
  return *it;
}

}  // namespace zul_common::rendezvous
