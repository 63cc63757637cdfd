#include "libs/quillo/src/macos/macos_impl.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "libs/desktop_platform/src/platform.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/text.h"

namespace quillo::macos::macos_impl {

namespace dp = desktop_platform;

namespace {

constexpr uint16_t N = kNoKeyCode;

// Key codes of the named keys, by their position in Key.
constexpr std::array<uint16_t, 80> kNamedKeyCodes = {
    58,  51,  57, 55,  59,  117, 125, 119, 53, 122, 109, 103, 111, 120, 99, 118,  // Alt .. F4
    96,  97,  98, 100, 101,                                                       // F5 .. F9
    115, 123, 55, 58,  121, 116, 36,  124, 56, 49,  55,  48,  126, 55,            // Home .. Windows
    82,  83,  84, 85,  86,  87,  88,  89,  91, 92,  // Numpad0 .. Numpad9
    N,   71,  N,  N,   N,   N,   N,   N,   N,  N,   N,   N,   N,   105, N,  114,
    N,   N,  // Cancel .. Separator
    72,  73,  74, N,   71,  54,  N,   67,  69, 78,  65,  75,  81,  76,  60, 62,
    61};  // VolumeUp .. RightAlt

// Key codes 0 to 127 are the layout's keys; higher codes type nothing without modifiers.
constexpr uint16_t kLayoutKeyCodes = 128;
// Options word of the map's translations.
constexpr uint32_t kTranslateOptions = 0x80000000;

// The UTF-16 text decoded, or none when it is not valid UTF-16.
std::optional<std::u32string> decode_utf16(const std::u16string& units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[++i]) - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

Quillo Quillo::create() {
  auto platform = dp::current();
  return Quillo(platform->events, platform->layouts);
}

Quillo::Quillo(std::shared_ptr<dp::EventPoster> events,
               std::shared_ptr<dp::KeyboardLayouts> layouts)
    : events_(std::move(events)), layouts_(std::move(layouts)) {
  double seconds = events_->double_click_interval();
  if (seconds > 0) {
    double ms = std::clamp(seconds * 1000.0, 0.0, 4294967295.0);
    double_click_interval_ms_ = static_cast<uint32_t>(ms);
    LOG_INFO("double click interval: {}ms", double_click_interval_ms_);
  }
  source_ = events_->create_source(dp::kSourceStateCombinedSession);
}

uint16_t Quillo::key_to_keycode(const Key& key) {
  size_t index = key.index();
  if (index < kNamedKeyCodes.size()) return kNamedKeyCodes[index];
  if (const auto* raw = std::get_if<zul_common::json::Newtype<"Raw", uint16_t>>(&key)) {
    return raw->value;
  }
  const auto& layout = std::get<zul_common::json::Newtype<"Layout", char32_t>>(key);
  return map_key_board(layout.value);
}

uint16_t Quillo::map_key_board_en(char32_t ch) {
  static constexpr std::array<uint16_t, 10> kDigits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  static constexpr std::array<uint16_t, 26> kLetters = {
      0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  if (ch >= U'0' && ch <= U'9') return kDigits[ch - U'0'];
  if (ch >= U'a' && ch <= U'z') return kLetters[ch - U'a'];
  switch (ch) {
    case U'\'':
      return 39;
    case U',':
      return 43;
    case U'-':
      return 27;
    case U'.':
      return 47;
    case U'/':
      return 44;
    case U';':
      return 41;
    case U'=':
      return 24;
    case U'[':
      return 33;
    case U'\\':
      return 42;
    case U']':
      return 30;
    case U'`':
      return 50;
    default:
      return kNoKeyCode;
  }
}

uint16_t Quillo::map_key_board(char32_t ch) {
  // These keep their US codes on every layout, and a layout lookup could answer a keypad key.
  if ((ch >= U'0' && ch <= U'9') || ch == U'.' || ch == U'/' || ch == U'-' || ch == U'=') {
    return map_key_board_en(ch);
  }
  std::optional<dp::InputSource> source;
  for (dp::InputSourceKind kind :
       {dp::InputSourceKind::CurrentKeyboard, dp::InputSourceKind::CurrentKeyboardLayout,
        dp::InputSourceKind::CurrentAsciiCapable}) {
    source = layouts_->copy_input_source(kind);
    if (source && source->layout) break;
    source.reset();
  }
  if (!source) return map_key_board_en(ch);
  // The id is read through a 255-byte buffer: a longer one cannot be read.
  if (!source->layout_bytes || !source->id || source->id->size() >= 255 ||
      !zul_common::text::is_valid_utf8(*source->id)) {
    return map_key_board_en(ch);
  }
  const std::string& id = *source->id;
  uint16_t found = kNoKeyCode;
  if (auto cached = keyboard_maps_.find(id); cached != keyboard_maps_.end()) {
    if (auto hit = cached->second.find(ch); hit != cached->second.end()) found = hit->second;
  } else {
    LOG_INFO("Create keyboard map for {}", id);
    std::map<char32_t, uint16_t> map;
    uint32_t keyboard_type = layouts_->keyboard_type();
    for (uint16_t code = 0; code < kLayoutKeyCodes; ++code) {
      // Each key on its own: a dead key's pending state must not compose with the next code.
      uint32_t dead_key_state = 0;
      std::u16string typed;
      (void)layouts_->translate(*source->layout, code, dp::kKeyActionDisplay, 0, keyboard_type,
                                kTranslateOptions, &dead_key_state, 4, &typed);
      if (typed.empty()) continue;
      if (auto text = decode_utf16(typed); text && !text->empty()) map[(*text)[0]] = code;
    }
    if (auto hit = map.find(ch); hit != map.end()) found = hit->second;
    keyboard_maps_[id] = std::move(map);
  }
  return found != kNoKeyCode ? found : map_key_board_en(ch);
}

void Quillo::post(dp::Event event, uint16_t key_code) {
  // F11 with no modifiers keeps the flags the event was made with.
  if (!keep_flags_ && !(key_code == 103 && modifier_flags_ == 0)) event.flags = modifier_flags_;
  event.set_field(dp::kFieldSourceUserData, kInjectedEventMarker);
  events_->post(dp::kHidEventTap, event);
}

}  // namespace quillo::macos::macos_impl
