// The desktop application of the product as this process reaches it: starting a new instance
// of its bundle and ending the application object of this process.
//
// Both belong to the desktop session of a Mac; this machine has neither an application bundle
// nor an application object. Production uses the headless backend, which only logs; a test
// installs a recording one. current_application() and install_application() are safe for
// concurrent use; a caller asks for current_application() at each use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace libkorvel::platform::macos {

class Application {
 public:
  virtual ~Application() = default;
  // Starts a new instance of the bundle at `bundle_path` without waiting for it; a failure
  // to start it is ignored.
  virtual void relaunch(const std::string& bundle_path) = 0;
  // Asks the application object of this process to terminate.
  virtual void quit_gui() = 0;
};

// Logs each call at debug level, with the bundle path, and does nothing else.
class HeadlessApplication : public Application {
 public:
  void relaunch(const std::string& bundle_path) override;
  void quit_gui() override;
};

// Keeps each call as a line ("relaunch <bundle path>", "quit_gui") and, when given a file,
// appends the line to it with one write at once, so the line is there even when the process
// ends right afterwards.
class RecordingApplication : public Application {
 public:
  explicit RecordingApplication(std::string file = {}) : file_(std::move(file)) {}
  void relaunch(const std::string& bundle_path) override;
  void quit_gui() override;
  std::vector<std::string> calls() const;

 private:
  void record(std::string line);

  std::string file_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The installed backend; a HeadlessApplication until one is installed.
std::shared_ptr<Application> current_application();
// Replaces the installed backend (nullptr puts the headless one back).
void install_application(std::shared_ptr<Application> application);

// The bundle of the application named `app_name`: "/Applications/<name>.app".
std::string bundle_path(std::string_view app_name);

// current_application()->quit_gui().
void quit_gui();

}  // namespace libkorvel::platform::macos
