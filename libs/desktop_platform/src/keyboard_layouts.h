// Keyboard layouts: the current input sources and key translation through a layout.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace desktop_platform {

// A layout's key translation data; its contents belong to the backend.
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
};

struct InputSource {
  std::shared_ptr<const KeyLayout> layout;  // null: the source has no layout data
  bool layout_bytes = true;                 // false: the data object yields no bytes
  std::optional<std::string> id;            // the source id as raw bytes; none: no id
};

enum class InputSourceKind { CurrentKeyboard, CurrentKeyboardLayout, CurrentAsciiCapable };

inline constexpr uint16_t kKeyActionDisplay = 3;
inline constexpr uint32_t kTranslateNoDeadKeysMask = 1;

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;

  // The current source of that kind, or none.
  virtual std::optional<InputSource> copy_input_source(InputSourceKind kind) = 0;
  // Translates one key code into at most `max_units` UTF-16 units in `out`. `dead_key_state`
  // carries a pending dead key from one call into the next. Returns 0 or an error status.
  virtual int32_t translate(const KeyLayout& layout, uint16_t key_code, uint16_t action,
                            uint32_t modifier_state, uint32_t keyboard_type, uint32_t options,
                            uint32_t* dead_key_state, size_t max_units, std::u16string* out) = 0;
  virtual uint32_t keyboard_type() = 0;
};

// No input source at all.
class HeadlessLayouts final : public KeyboardLayouts {
 public:
  std::optional<InputSource> copy_input_source(InputSourceKind) override { return std::nullopt; }
  int32_t translate(const KeyLayout&, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, uint32_t*,
                    size_t, std::u16string* out) override {
    out->clear();
    return -1;
  }
  uint32_t keyboard_type() override { return 0; }
};

}  // namespace desktop_platform
