#include "libs/zul_common/src/config/store_writer.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"

namespace zul_common::config {

namespace asio = boost::asio;

namespace store_writer_detail {

namespace {

thread_local int t_deferred = 0;

// A waiter released once the stores it waits for are done.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called once, from the writer thread, under its lock.
  virtual void release() = 0;
};

// Completes `Handler` on its own executor, keeping that executor's context running until then.
template <class Handler, class Executor>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler handler, Executor executor)
      : handler_(std::move(handler)),
        work_(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked)) {}
  void release() override { asio::post(work_, std::move(handler_)); }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked)) work_;
};

struct AsyncWaiter {
  uint64_t wanted = 0;
  asio::execution_context* owner = nullptr;
  std::unique_ptr<Waiter> waiter;
};

// The state of one file.
struct Slot {
  uint64_t queued = 0;   // number of the newest store queued
  uint64_t taken = 0;    // number of the newest store handed to a write
  uint64_t written = 0;  // number of the newest store whose write has finished
  size_t calls_since_taken = 0;
  bool scheduled = false;  // in the ready queue, or being written
  QueuedWrite newest;
  std::vector<AsyncWaiter> waiters;
};

class Writer {
 public:
  Writer() : owner_pid_(::getpid()), thread_([this] { run(); }) {}

  pid_t owner_pid() const { return owner_pid_; }

  uint64_t queue(QueuedWrite write) {
    std::lock_guard guard(lock_);
    Slot& slot = slots_[write.target];
    slot.newest = std::move(write);
    ++slot.calls_since_taken;
    if (!slot.scheduled) {
      slot.scheduled = true;
      ready_.push_back(slot.newest.target);
    }
    wake_.notify_all();
    return ++slot.queued;
  }

  void wait(const std::filesystem::path& target, uint64_t wanted) {
    std::unique_lock guard(lock_);
    done_.wait(guard, [&] { return written_locked(target) >= wanted; });
  }

  uint64_t queued(const std::filesystem::path& target) {
    std::lock_guard guard(lock_);
    auto it = slots_.find(target);
    return it == slots_.end() ? 0 : it->second.queued;
  }

  std::shared_ptr<const std::string> pending_text(const std::filesystem::path& target) {
    std::lock_guard guard(lock_);
    auto it = slots_.find(target);
    if (it == slots_.end() || it->second.written == it->second.queued) return nullptr;
    return it->second.newest.text;
  }

  bool add_waiter(const std::filesystem::path& target, asio::execution_context& owner,
                  std::unique_ptr<Waiter>& waiter) {
    std::lock_guard guard(lock_);
    auto it = slots_.find(target);
    if (it == slots_.end() || it->second.written == it->second.queued) return false;
    it->second.waiters.push_back(AsyncWaiter{it->second.queued, &owner, std::move(waiter)});
    return true;
  }

  void forget(asio::execution_context& owner) {
    std::vector<std::unique_ptr<Waiter>> dropped;
    {
      std::lock_guard guard(lock_);
      for (auto& [target, slot] : slots_) {
        std::erase_if(slot.waiters, [&](AsyncWaiter& w) {
          if (w.owner != &owner) return false;
          dropped.push_back(std::move(w.waiter));
          return true;
        });
      }
    }
  }

  // Writes what is queued and ends the thread.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    thread_.join();
  }

 private:
  uint64_t written_locked(const std::filesystem::path& target) const {
    auto it = slots_.find(target);
    return it == slots_.end() ? 0 : it->second.written;
  }

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      const std::filesystem::path target = std::move(ready_.front());
      ready_.pop_front();
      Slot& slot = slots_[target];
      QueuedWrite write = slot.newest;
      const uint64_t number = slot.queued;
      const size_t served = std::exchange(slot.calls_since_taken, 0);
      slot.taken = number;

      guard.unlock();
      file_io_detail::write_queued(write, served);
      guard.lock();

      Slot& after = slots_[target];
      after.written = number;
      if (after.queued != after.taken) {
        ready_.push_back(target);
      } else {
        after.scheduled = false;
      }
      // Released under the lock, so a context that shuts down meanwhile either sees the waiter
      // (and drops it) or finds the completion already queued on it.
      std::erase_if(after.waiters, [&](AsyncWaiter& w) {
        if (w.wanted > number) return false;
        w.waiter->release();
        return true;
      });
      done_.notify_all();
    }
  }

  const pid_t owner_pid_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::map<std::filesystem::path, Slot> slots_;
  std::deque<std::filesystem::path> ready_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is made
};

std::mutex g_make_lock;
Writer* g_writer = nullptr;  // made on the first store, ended by stop()

void stop_at_exit() {
  stop();
}

// The writer of this process; nullptr in a forked child whose parent had one (its thread was
// not copied into the child).
Writer* writer() {
  std::lock_guard guard(g_make_lock);
  if (g_writer != nullptr) return g_writer->owner_pid() == ::getpid() ? g_writer : nullptr;
  static const bool at_exit = (std::atexit(stop_at_exit), true);
  (void)at_exit;
  g_writer = new Writer();
  return g_writer;
}

// The writer when one runs in this process, without making one.
Writer* running_writer() {
  std::lock_guard guard(g_make_lock);
  if (g_writer == nullptr || g_writer->owner_pid() != ::getpid()) return nullptr;
  return g_writer;
}

class WatchService : public asio::execution_context::service {
 public:
  using key_type = WatchService;
  static inline asio::execution_context::id id;
  explicit WatchService(asio::execution_context& owner) : service(owner), owner_(owner) {}

 private:
  void shutdown() override {
    if (Writer* w = running_writer()) w->forget(owner_);
  }
  asio::execution_context& owner_;
};

}  // namespace

void submit(QueuedWrite write) {
  Writer* w = writer();
  if (w == nullptr) {
    file_io_detail::write_queued(write, 1);
    return;
  }
  const std::filesystem::path target = write.target;
  const uint64_t number = w->queue(std::move(write));
  if (t_deferred == 0) w->wait(target, number);
}

std::shared_ptr<const std::string> queued_text(const std::filesystem::path& target) {
  Writer* w = running_writer();
  return w == nullptr ? nullptr : w->pending_text(target);
}

void stop() {
  // Held throughout, so that a store made meanwhile waits for the next writer instead of
  // queueing on this one after it ended.
  std::lock_guard guard(g_make_lock);
  if (g_writer == nullptr || g_writer->owner_pid() != ::getpid()) return;
  g_writer->stop();
  delete std::exchange(g_writer, nullptr);
}

}  // namespace store_writer_detail

DeferredStores::DeferredStores() {
  ++store_writer_detail::t_deferred;
}

DeferredStores::~DeferredStores() {
  --store_writer_detail::t_deferred;
}

asio::awaitable<void> stored(std::string_view suffix) {
  using namespace store_writer_detail;
  const std::filesystem::path target = Config::file_(suffix);
  if (queued_text(target) == nullptr) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context& owner = asio::query(executor, asio::execution::context);
  asio::use_service<WatchService>(owner);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_ptr<Waiter> waiter =
            std::make_unique<HandlerWaiter<decltype(handler), decltype(ex)>>(std::move(handler),
                                                                             ex);
        Writer* w = running_writer();
        if (w == nullptr || !w->add_waiter(target, owner, waiter)) waiter->release();
      },
      asio::use_awaitable);
}

void wait_stored(std::string_view suffix) {
  using namespace store_writer_detail;
  const std::filesystem::path target = Config::file_(suffix);
  Writer* w = running_writer();
  if (w == nullptr) return;
  w->wait(target, w->queued(target));
}

}  // namespace zul_common::config
