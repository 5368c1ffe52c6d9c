#pragma once
// The outcome of a call that can fail: `Status` (success, or the failure's text) and `Result<T>`
// (a value, or the failure's text). `std::optional<T>` keeps meaning "maybe a value"; a call that
// can fail answers one of these, so a reader of the call site sees which side is which:
//
//   if (auto st = write(...); !st.ok()) return CommandResult::error(st.error());
//   auto pid = spawn(...);   if (pid.ok()) use(*pid); else log(pid.error());
//
// A failure always counts as a failure, whatever its text (an empty text included). Neither type
// converts to bool: `ok()` is spelled out, so a success can never be read as "there is an error".
// Failures are built from `lib::Error` (or `lib::fail(text)`), which both types take:
//
//   lib::Status save() { if (...) return lib::fail("disk full"); return {}; }
//   lib::Result<int> pid() { if (...) return lib::fail(why); return 42; }
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lib {

// The text of a failure, as a value of its own so that it never mixes with a `Result`'s value.
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

class [[nodiscard]] Status {
 public:
  Status() = default;                             // success
  Status(Error e) : error_(std::move(e.text)) {}  // NOLINT(google-explicit-constructor): failures read as values

  bool ok() const noexcept { return !error_.has_value(); }
  // The failure's text; empty on success.
  const std::string& error() const noexcept { return error_ ? *error_ : empty(); }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  static const std::string& empty() noexcept {
    static const std::string e;
    return e;
  }
  std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result's value cannot be an Error");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }

  // The value; only on success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure's text; empty on success.
  const std::string& error() const noexcept {
    static const std::string empty;
    return ok() ? empty : std::get<1>(v_).text;
  }
  // Success or the failure, without the value.
  Status status() const { return ok() ? Status{} : Status{Error{error()}}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lib
