#pragma once
// A value or the reason there is none. New code returns this instead of a
// bare optional, an empty string or a variant with a message in it.
#include <string>
#include <utility>
#include <variant>

namespace vantorell {

// The reason of a plain failure: a short English sentence fit for the log.
struct Error {
    std::string message;
};

template <typename T, typename E = Error>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T &value() & { return std::get<0>(state_); }
    const T &value() const & { return std::get<0>(state_); }
    T &&value() && { return std::get<0>(std::move(state_)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    // Only when !ok().
    const E &error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace vantorell
