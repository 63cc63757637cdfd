/*
 * Keeps the one application backend of the process behind a lock and forwards requests to it. A
 * caller gets a shared pointer from current_application(), which fills an empty slot with the
 * headless backend, and calls it after the registry lock is released. The reset registered at
 * start-up empties the slot again.
 */
#include "src/platform/macos/application.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/unique_fd.h"
#include "src/platform/macos/macos.h"

namespace libkorvel::platform::macos {

namespace {

struct Registry {
  std::mutex lock;
  std::shared_ptr<Application> application;
};

// Never destroyed: a closing process may still ask for it while it exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

const bool g_registered =
    zul_common::process_state::register_reset("APPLICATION", [] { install_application(nullptr); });

}  // namespace

void HeadlessApplication::relaunch(const std::string& bundle_path) {
  LOG_DEBUG("no application bundle to start on this machine: {}", bundle_path);
}

void HeadlessApplication::quit_gui() {
  LOG_DEBUG("no application object to terminate on this machine");
}

void RecordingApplication::relaunch(const std::string& bundle_path) {
  record("relaunch " + bundle_path);
}

void RecordingApplication::quit_gui() {
  record("quit_gui");
}

std::vector<std::string> RecordingApplication::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

void RecordingApplication::record(std::string line) {
  // Held over the file write as well, so that the file and `calls_` list concurrent calls in the
  // same order.
  std::lock_guard guard(mutex_);
  if (!file_.empty()) {
    zul_common::UniqueFd fd(
        ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) {
      const std::string text = line + "\n";
      ssize_t n;
      // Repeats only when a signal interrupted the write before any byte went out. Any other
      // failure is dropped, and the call is still kept in `calls_`.
      while ((n = ::write(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
      }
    }
  }
  calls_.push_back(std::move(line));
}

std::shared_ptr<Application> current_application() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (!r.application) r.application = std::make_shared<HeadlessApplication>();
  // The returned copy keeps the backend alive even if another thread replaces it during the call.
  return r.application;
}

void install_application(std::shared_ptr<Application> application) {
  // Declared outside the locked block so that the replaced backend is destroyed after the lock is
  // released; a destructor that asked for the registry would otherwise deadlock.
  std::shared_ptr<Application> old;
  {
    std::lock_guard guard(registry().lock);
    old = std::exchange(registry().application, std::move(application));
  }
}

std::string bundle_path(std::string_view app_name) {
  return fmt::format("/Applications/{}.app", app_name);
}

void quit_gui() {
  current_application()->quit_gui();
}

}  // namespace libkorvel::platform::macos
