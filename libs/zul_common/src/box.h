// An owned value held out of line, with the value's own copy and equality.
//
// Keeps a large, rarely present payload (a pair of configuration records inside a message)
// from making every value of the enclosing type large. A Box always holds a value, except
// after it has been moved from; a moved-from Box may only be assigned to or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace zul_common {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace zul_common
