// Lock-holding wrappers for the process-wide values of the system.
//
// RwLocked<T> and Locked<T> keep a value together with its lock, so the value is reachable
// only through a guard that holds the lock:
//     auto r = CONFIG2().read();      // shared lock held while r lives
//     std::string pin = r->unlock_pin;
// Lazy<T> creates its value on first use, exactly once even when several threads ask at the
// same time; the others wait for the creator. A creator that reaches its own Lazy again
// deadlocks, as any once-only initialiser would: initialisers must not do that.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zul_common {

template <class T>
class RwLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_mutex& m, const T* v) : lock_(m), v_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* v_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class RwLocked;
    WriteGuard(std::shared_mutex& m, T* v) : lock_(m), v_(v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* v_;
  };

  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  ReadGuard read() const { return ReadGuard(mutex_, &value_); }
  WriteGuard write() { return WriteGuard(mutex_, &value_); }
  // A copy taken under the read lock.
  T get() const { return *read(); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class Locked;
    Guard(std::mutex& m, T* v) : lock_(m), v_(v) {}
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, &value_); }
  T get() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// A value made on first use by `make`. reset_for_test() forgets it, so the next use makes it
// again; it must only be called while no other thread uses the value.
template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() {
    T* p = ptr_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard guard(init_);
    p = ptr_.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = make_().release();
      ptr_.store(p, std::memory_order_release);
    }
    return *p;
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }
  bool created() const { return ptr_.load(std::memory_order_acquire) != nullptr; }

  void reset_for_test() {
    std::lock_guard guard(init_);
    delete ptr_.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  std::function<std::unique_ptr<T>()> make_;
  std::mutex init_;
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace zul_common
