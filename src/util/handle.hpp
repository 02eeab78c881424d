#pragma once
// One owner for an object that a C library hands out and frees with a function of its own.
#include <utility>

namespace orvalis {

// Owns a `T` (the pointer a C library hands out) and passes it to `Release` once, unless given
// up first. The empty value is T{}, which is never released.
template <class T, auto Release>
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(T value) noexcept : value_(value) {}
    Handle(Handle&& other) noexcept : value_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != T{}; }

    // Gives the object up: the caller frees it, or hands it to a call that takes it.
    [[nodiscard]] T release() noexcept { return std::exchange(value_, T{}); }

    // Frees the object held, if any, and holds `value` instead.
    void reset(T value = T{}) noexcept {
        if (T old = std::exchange(value_, value); old != T{}) (void)Release(old);
    }

    // For a call that hands its object out through a parameter (GError**): what was held is
    // freed first, and the call's object is held from then on.
    T* out() noexcept {
        reset();
        return &value_;
    }

private:
    T value_{};
};

}  // namespace orvalis
