// Error values: a description and an optional cause. Layers wrap what they receive under a description of their
// own; users are shown only the outermost description, never the causes.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace ftptunnel {

class Error {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    Error(std::string description, Error cause)
        : description_(std::move(description)), cause_(std::make_shared<const Error>(std::move(cause)))
    {
    }
    // An OS or Asio failure, kept as the cause under our description; its code stays inspectable.
    Error(std::string description, std::error_code code)
        : Error(std::move(description), from_code(code))
    {
    }

    static Error from_code(std::error_code code)
    {
        Error error(code.message());
        error.code_ = code;
        return error;
    }

    const std::string& description() const noexcept { return description_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // The OS error code of this error, or of the nearest cause that carries one.
    std::error_code code() const noexcept { return code_ || !cause_ ? code_ : cause_->code(); }

private:
    std::string description_;
    std::shared_ptr<const Error> cause_;
    std::error_code code_;
};

// A value or an error. Result<void> carries only success or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }

private:
    Error error_{""};
    bool failed_ = false;
};

}  // namespace ftptunnel
