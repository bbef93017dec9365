#pragma once

// Error values instead of exceptions. Result<T> keeps std::expected's member
// names so that moving to C++23 later is a one-line alias.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumbra {

// The message text is what the user sees ("pak: bad ident", "EOF", ...).
// `code` is the errno of the system call that failed, when that is the
// cause, so callers can tell "not there" from "not now"; 0 otherwise.
struct Error {
    std::string message;
    int code = 0;
};

template <typename T> class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {} // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {} // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <> class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {} // NOLINT

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_;
    bool ok_ = true;
};

inline Error makeError(std::string message) {
    return Error{std::move(message)};
}

} // namespace lumbra
