// Simulated keyboard layouts for tests: tables from key code to the UTF-16 text the key types
// without modifiers, with dead keys, and a counter of translations.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/desktop_platform/src/keyboard_layouts.h"

namespace desktop_platform::simulated {

class SimLayout final : public KeyLayout {
 public:
  struct DeadKey {
    std::u16string spacing;                      // typed when dead keys are off
    std::map<char16_t, std::u16string> compose;  // base character -> composed text
  };
  std::map<uint16_t, std::u16string> keys;
  std::map<uint16_t, DeadKey> dead_keys;
  // Units the translation of this code yields that do not form valid UTF-16.
  std::map<uint16_t, std::u16string> broken;
};

class SimulatedLayouts final : public KeyboardLayouts {
 public:
  // What copy_input_source answers for that kind (none by default).
  void set_source(InputSourceKind kind, std::optional<InputSource> source);
  // The number of translate calls so far.
  int translations() const;

  std::optional<InputSource> copy_input_source(InputSourceKind kind) override;
  int32_t translate(const KeyLayout& layout, uint16_t key_code, uint16_t action,
                    uint32_t modifier_state, uint32_t keyboard_type, uint32_t options,
                    uint32_t* dead_key_state, size_t max_units, std::u16string* out) override;
  uint32_t keyboard_type() override { return 40; }

 private:
  mutable std::mutex lock_;
  std::map<InputSourceKind, InputSource> sources_;
  int translations_ = 0;
};

// An input source over `layout` with the given id.
InputSource source_of(std::shared_ptr<const SimLayout> layout, std::string id);

}  // namespace desktop_platform::simulated
