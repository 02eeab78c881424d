#include "runtime/latch.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace orvalis::runtime {

Latch::Latch(bool open) : open_(open), shut_(asio::system_executor()) {
    if (open) shut_.close();
}

void Latch::open() {
    open_.store(true, std::memory_order_release);
    shut_.close();
}

asio::awaitable<void> Latch::wait() {
    if (is_open()) co_return;
    // Ends with "channel closed" once the latch opens, at once when it already has.
    auto ended = co_await shut_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ended;
}

}  // namespace orvalis::runtime
