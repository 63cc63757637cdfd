/*
 * Derives the configuration, log and IPC paths from the home directory, the organisation and the
 * app name. A configuration file name passes from file_ through path and config_dir, then gets its
 * extension from with_extension. Nothing is cached: a changed APP_NAME, ORG or HOME shows in the
 * next path asked for. Without a home directory the configuration path comes out empty, and
 * callers have to expect that. IPC paths lie under /tmp and need no home.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/text.h"

namespace zul_common::config {

namespace {

constexpr std::string_view kInitialOrg = "com.morvani";
constexpr std::string_view kInitialAppName = "Tavrin";

Lazy<RwLocked<std::string>> g_org([] {
  return std::make_unique<RwLocked<std::string>>(std::string(kInitialOrg));
});
Lazy<RwLocked<std::string>> g_app_name([] {
  return std::make_unique<RwLocked<std::string>>(std::string(kInitialAppName));
});

const bool g_registered = process_state::register_reset("ORG/APP_NAME", [] {
  g_org.reset_for_test();
  g_app_name.reset_for_test();
});

// Continues after the inserted text, so a replacement that contains from is not replaced again.
// from must not be empty: find would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Home "/Users/u", org "my org" and app "App" give "/Users/u/Library/Preferences/my-org.App".
std::filesystem::path config_dir() {
  auto home = home_dir();
  if (!home) return {};
  std::string org_part = replace_all(org(), " ", "-");
  std::string app_part = replace_all(app_name(), " ", "-");
  std::string folder;
  // Empty parts are skipped so that no stray dot appears: an empty org with app "App" gives "App",
  // not ".App".
  for (const std::string& part : {org_part, app_part}) {
    if (part.empty()) continue;
    if (!folder.empty()) folder += '.';
    folder += part;
  }
  std::string dir = join(join(*home, "Library/Application Support"), folder).string();
  // Preferences is where the platform keeps this product's settings.
  if (text::is_valid_utf8(dir))
    dir = replace_all(std::move(dir), "Application Support", "Preferences");
  return dir;
}

}  // namespace

RwLocked<std::string>& ORG() {
  return g_org.get();
}
RwLocked<std::string>& APP_NAME() {
  return g_app_name.get();
}
std::string org() {
  return ORG().get();
}
std::string app_name() {
  return APP_NAME().get();
}

// A non-empty HOME wins and is taken as it stands; the password database entry of the real user id
// is the fallback.
std::optional<std::filesystem::path> home_dir() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no size to suggest, hence the 512 bytes.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 512);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into buf, so the text has to be copied into the path before buf goes away.
  return std::filesystem::path(found->pw_dir);
}

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

// An absolute name replaces base altogether. An empty name gives base with a trailing slash.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name) {
  if (name.starts_with('/')) return std::filesystem::path(name);
  std::string s = base.string();
  if (!s.empty() && !s.ends_with('/')) s += '/';
  s += name;
  return s;
}

std::filesystem::path Config::path(const std::filesystem::path& name) {
  std::filesystem::path dir = config_dir();
  if (dir.empty()) return {};
  return join(dir, name.native());
}

// Appends the extension instead of replacing one, so dots in an app name or suffix survive:
// "/d/a.b/" becomes "/d/a.b.toml".
std::filesystem::path Config::with_extension(const std::filesystem::path& p) {
  const std::string& s = p.native();
  // Trailing separators and "." components do not name anything; the last name ends before them.
  size_t end = s.size();
  while (end > 1 && (s[end - 1] == '/' || (s[end - 1] == '.' && s[end - 2] == '/'))) --end;
  std::string_view kept(s.data(), end);
  size_t slash = kept.rfind('/');
  std::string_view name = slash == std::string_view::npos ? kept : kept.substr(slash + 1);
  // The empty path, the root, "." and ".." have no final name to extend.
  if (name.empty() || name == "." || name == "..") return p;
  return std::string(kept) + ".toml";
}

std::filesystem::path Config::file_(std::string_view suffix) {
  return with_extension(path(app_name() + std::string(suffix)));
}

std::filesystem::path Config::log_path() {
  // The app name keeps its spaces here, unlike in the folder name built by config_dir.
  if (auto home = home_dir()) return join(*home, "Library/Logs/" + app_name());
  std::filesystem::path p = path("");
  if (p.empty() || !p.has_parent_path()) return {};
  return join(p.parent_path(), "log");
}

std::string ipc_parent_dir_for_uid(uint32_t uid, std::string_view postfix) {
  std::string app = app_name();
  // Leaves uid out, so processes of different users arrive at the same directory; other postfixes
  // get one directory per user.
  if (is_protected_postfix(postfix)) return "/tmp/" + app + "-service";
  return "/tmp/" + app + "-" + std::to_string(uid);
}

// For effective user 501 and app "App", an empty postfix gives "/tmp/App-501/ipc" and "_service"
// gives "/tmp/App-service/ipc_service". A path that is not valid UTF-8 comes back as the empty
// string.
std::string Config::ipc_path(std::string_view postfix) {
  std::string p =
      join(ipc_parent_dir_for_uid(geteuid(), postfix), "ipc" + std::string(postfix)).string();
  return text::is_valid_utf8(p) ? p : std::string();
}

}  // namespace zul_common::config
