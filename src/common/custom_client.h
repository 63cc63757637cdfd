// The signed custom-client file that brands a build: a new application name, preset and
// forced settings, built-in switches and hard settings.
//
// load_custom_client() runs once, first thing at start-up, on the main thread, before the
// logger is installed and before any configuration is read. It always forces five settings
// (four built-in switches to "Y", the local option "allow-insecure-tls-fallback" to "N"), then
// reads <executable directory>/../Resources/custom.txt when it exists. The file's text, with
// white space trimmed, is strict padded Base64 of an Ed25519 signed message (signature first)
// whose message is one JSON object. Only a file whose signature verifies with the built-in
// key is applied; nothing of a file that fails any check is applied.
//
// Failures are logged at error level, each as one fixed line without detail, under the
// target "libkorvel::common": "Failed to read custom client config", "Failed to decode
// custom client config", "Failed to parse public key of custom client", "Failed to dec
// custom client config", "Failed to parse custom client config". A missing executable path
// or file is silent. Members of unexpected types are ignored without a line.
//
// These functions write the settings maps (libs/zul_common/src/config/settings.h) and
// APP_NAME, each under its own write lock; they write no file and never fail.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/zul_common/src/json/value.h"

namespace libkorvel::common {

inline constexpr std::string_view kLogTarget = "libkorvel::common";

// The option names a settings group may route, spelled as the program stores them. Display
// names are the only ones with "_"; they are recognised in their hyphen form only.
inline constexpr std::array<std::string_view, 29> kKeysDisplaySettings = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

inline constexpr std::array<std::string_view, 39> kKeysLocalSettings = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "keep-awake-during-outgoing-sessions",
    "disable-group-panel",
    "disable-discovery-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-auto-record-outgoing",
    "video-save-directory",
    "enable-udp-punch",
    "enable-ipv6-punch",
    "touch-mode",
    "show-virtual-mouse",
    "show-virtual-joystick",
    // Lets the user interface make its HTTP requests with the system's own HTTP client.
    "use-system-http-client",
    "allow-ask-for-note",
};

inline constexpr std::array<std::string_view, 57> kKeysSettings = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "allow-linux-headless",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
};

inline constexpr std::array<std::string_view, 35> kKeysBuiltinSettings = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-security-settings",
    "hide-2fa-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

// The hyphen form of each name of a key table ("_" replaced by "-"), mapped to the name as
// the table spells it.
using KeyLookup = std::map<std::string, std::string_view, std::less<>>;
KeyLookup make_key_lookup(std::span<const std::string_view> names);

// Forces the five start-up settings, then applies the custom-client file when there is one.
void load_custom_client();

// Decodes and verifies `text` (the trimmed file content) and applies its object: "app-name"
// replaces APP_NAME, "default-settings" and "override-settings" are routed by
// read_custom_client_advanced_settings (defaults first), and every other member holding a
// string goes to HARD_SETTINGS under its own name. Of a member named twice, the later counts.
void read_custom_client(std::string_view text);

// Routes every string member of `settings` (any other value does nothing), in ascending byte
// order of the names, into the group's maps: the OVERWRITE_* maps when `is_override`, the
// DEFAULT_* maps otherwise, and BUILTIN_SETTINGS for either. A name found in a lookup (display,
// local, settings, built-in, in this order) goes to that table's map under the table's
// spelling; any other name goes, under both its underscore and its hyphen form, to all four.
// Holds the write locks of the group's display, local and settings maps and of
// BUILTIN_SETTINGS, taken in that order, for the whole call.
void read_custom_client_advanced_settings(zul_common::json::Value settings,
                                          const KeyLookup& display, const KeyLookup& local,
                                          const KeyLookup& settings_keys, const KeyLookup& builtin,
                                          bool is_override);

namespace testing {

// Replaces the built-in verification key text (44 characters of Base64); nullopt puts it
// back.
void set_public_key(std::optional<std::string> base64);

// Replaces how the running executable's path is found (nullopt: not found); an empty
// function puts the kernel's answer back. process_state::reset_all() undoes both.
void set_executable_path(std::function<std::optional<std::filesystem::path>()> find);

}  // namespace testing

}  // namespace libkorvel::common
