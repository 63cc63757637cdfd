// The native layer of privacy mode: every display blacked out through its gamma table, and
// local input blocked by an event tap that lets the input library's own marked events through.
//
// While privacy mode is on, displays that are added are blacked out too, and for five seconds
// after a display change a monitor on the desktop loop re-applies the blackout should the
// system restore a table by itself; an added display that cannot be blacked out, or one the
// system lit again that cannot be blacked out again, ends privacy mode later, on the loop. Turning
// it off restores the saved tables and the colour profiles and removes the tap. Diagnostics go to
// the platform's diagnostic log, not to the service log.
//
// Both functions may be called from any thread and never while holding the native lock; the
// work runs on the desktop loop, and a caller on another thread waits for it. Loop work here
// takes only the native lock, never a privacy-mode lock of the caller.
#pragma once

extern "C" {

// On: true when privacy mode is on afterwards (also when it already was); false when it could
// not be turned on (the online display list among the causes), with nothing left changed.
// Off: privacy mode is off afterwards in any case, the colour profiles loaded again; true when
// it already was off or every saved table of a display still online was reloaded, false when
// a reload failed or the online display list could not be read.
bool MacSetPrivacyMode(bool on);

// True while native privacy mode is on: turned on and not ended since, by a turn-off or by the
// deferred shutdown.
bool MacIsPrivacyModeActive();

}  // extern "C"
