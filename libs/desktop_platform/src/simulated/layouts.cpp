/*
 * Answers layout queries from tables held in memory. Sources are kept per kind under the mutex,
 * but translate() reads its SimLayout without it, so a layout must not change while in use. A key
 * is sought among dead keys, then broken ones, then plain ones, and a pending dead key travels
 * between calls in the caller's state word.
 */
#include "libs/desktop_platform/src/simulated/layouts.h"

namespace desktop_platform::simulated {

void SimulatedLayouts::set_source(InputSourceKind kind, std::optional<InputSource> source) {
  std::lock_guard guard(lock_);
  if (source) {
    sources_[kind] = std::move(*source);
  } else {
    sources_.erase(kind);
  }
}

int SimulatedLayouts::translations() const {
  std::lock_guard guard(lock_);
  return translations_;
}

std::optional<InputSource> SimulatedLayouts::copy_input_source(InputSourceKind kind) {
  std::lock_guard guard(lock_);
  auto it = sources_.find(kind);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

int32_t SimulatedLayouts::translate(const KeyLayout& layout, uint16_t key_code, uint16_t,
                                    uint32_t modifier_state, uint32_t, uint32_t options,
                                    uint32_t* dead_key_state, size_t max_units,
                                    std::u16string* out) {
  {
    std::lock_guard guard(lock_);
    ++translations_;
  }
  out->clear();
  const auto* sim = dynamic_cast<const SimLayout*>(&layout);
  // Fails with `out` empty and the dead key state untouched.
  if (sim == nullptr || modifier_state != 0) return -1;
  const SimLayout::DeadKey* pending = nullptr;
  // The state is the key code plus one, so 0 can mean nothing pending while key code 0 may still
  // be a dead key: code 14 is kept as 15.
  if (*dead_key_state != 0) {
    auto it = sim->dead_keys.find(static_cast<uint16_t>(*dead_key_state - 1));
    if (it != sim->dead_keys.end()) pending = &it->second;
  }
  if (auto dead = sim->dead_keys.find(key_code); dead != sim->dead_keys.end()) {
    if ((options & kTranslateNoDeadKeysMask) != 0) {
      *out = dead->second.spacing;
    } else if (pending != nullptr) {
      *out = pending->spacing + dead->second.spacing;
      *dead_key_state = 0;
    } else {
      *dead_key_state = static_cast<uint32_t>(key_code) + 1;
    }
  } else if (auto broken = sim->broken.find(key_code); broken != sim->broken.end()) {
    *out = broken->second;
  } else {
    auto key = sim->keys.find(key_code);
    std::u16string typed = key == sim->keys.end() ? std::u16string() : key->second;
    if (pending != nullptr) {
      // Only a single typed unit can compose. If ^ is pending and composes a to â, then a gives â,
      // x gives ^x, and a key without text gives ^ alone.
      auto composed = typed.size() == 1 ? pending->compose.find(typed[0]) : pending->compose.end();
      typed = composed != pending->compose.end() ? composed->second : pending->spacing + typed;
      *dead_key_state = 0;
    }
    *out = typed;
  }
  if (out->size() > max_units) out->resize(max_units);
  return 0;
}

InputSource source_of(std::shared_ptr<const SimLayout> layout, std::string id) {
  InputSource s;
  s.layout = std::move(layout);
  s.id = std::move(id);
  return s;
}

}  // namespace desktop_platform::simulated
