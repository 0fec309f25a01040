// Result<T, E>: the library's error-as-value type (a small std::expected).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

// Tags a value as an error, so a Result can tell it from a success even when T and E are the same
// type.
template <class E>
struct Err {
  E error;
};

// Decays the argument, so err("text") yields Err<const char*> and a reference argument yields an
// Err holding its own value; the Result constructors then convert that into E.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Only a Status can be default-constructed, which lets `return {};` mean success.
  Result()
    requires std::is_same_v<T, Unit>
      : v_(std::in_place_index<0>, Unit{}) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  // Any Err whose payload E can be built from converts implicitly, so `return err(...)` works in
  // any function returning a compatible Result.
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U>&& e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT
  template <class U>
    requires std::is_constructible_v<E, const U&>
  Result(const Err<U>& e) : v_(std::in_place_index<1>, E(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Checked only by assert; in builds without assertions, std::get throws std::bad_variant_access
  // on the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 holds the value and 1 the error; the constructors pick the slot by index, so this
  // works even when T and E are one type.
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace vorn

// Propagates the error of a Result expression; otherwise yields its value.
#define VORN_TRY(expr)                                  \
  ({                                                    \
    auto&& vorn_try_r_ = (expr);                        \
    if (!vorn_try_r_.ok())                              \
      return ::vorn::err(std::move(vorn_try_r_).error()); \
    std::move(vorn_try_r_).value();                     \
  })
