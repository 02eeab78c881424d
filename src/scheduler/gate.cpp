#include "scheduler/gate.hpp"

#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace orvalis::scheduler {

BackupGate::BackupGate() : slot_(asio::system_executor(), 1) {}

asio::awaitable<BackupGate::Lease> BackupGate::acquire() {
    co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Lease(this);
}

void BackupGate::release() {
    slot_.try_receive([](asio::error_code, bool) {});
}

BackupGate::Lease& BackupGate::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        gate_ = o.gate_;
        o.gate_ = nullptr;
    }
    return *this;
}

void BackupGate::Lease::release() {
    if (gate_) gate_->release();
    gate_ = nullptr;
}

}  // namespace orvalis::scheduler
