#pragma once
// A value kept behind one heap allocation, with value semantics (deep copy, compare by value).
// Large, rare alternatives of a decoded variant live in a Boxed so that the common small ones do
// not pay for their size: a vector of decoded items then costs what its items need.

#include <memory>
#include <utility>

namespace zerv::mls {

template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  // A moved-from Boxed holds nothing; it may only be assigned to or destroyed.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace zerv::mls

namespace zerv::mls {

// The value itself, boxed or not: lets std::visit over a variant of both treat them alike.
template <class T>
const T& unboxed(const T& value) {
  return value;
}
template <class T>
const T& unboxed(const Boxed<T>& value) {
  return *value;
}

}  // namespace zerv::mls
