#pragma once
// Shut until it is opened, once; a task waits for it without holding a thread.
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace orvalis::runtime {

class Latch {
public:
    explicit Latch(bool open = false);
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Every task waiting goes on, and every later wait passes at once.
    void open();
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    asio::awaitable<void> wait();

private:
    std::atomic<bool> open_;
    // Never sent to: closing it ends every receive, those waiting and those to come.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> shut_;
};

}  // namespace orvalis::runtime
