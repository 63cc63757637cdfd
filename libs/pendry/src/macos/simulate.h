// Conversion of pendry events into platform events for a given event source.
#pragma once

#include <cstdint>
#include <memory>

#include "libs/desktop_platform/src/event_posting.h"
#include "libs/pendry/src/pendry.h"
#include "libs/zul_common/src/result.h"

namespace pendry::macos::simulate {

// The platform event for `event`, made with `source` through `events`; the error
// kSimulateError when the event cannot be made (a raw key of another kind than 4, a key without
// a macOS code, a button other than left or right, no pointer position, a wheel delta beyond
// 32 bits, or the platform making no event). The caller's reference to `source` is dropped in
// every case; the caller owns the returned event.
zul_common::Result<desktop_platform::Event> convert_native_with_source(
    const EventType& event, std::shared_ptr<desktop_platform::EventSource> source,
    desktop_platform::EventPoster& events);

// Narrows a key-up event's flags for the keys whose releases would otherwise keep the
// numeric-pad, help or secondary-function flag. Returns the same event.
desktop_platform::Event& workaround_fn(desktop_platform::Event& event, uint16_t key_code);

}  // namespace pendry::macos::simulate
