#pragma once
// One automatic backup at a time: the window-close, quit and scheduled backups take their turn
// here, so each one's recent-backup test sees the file written by the one before it.
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace orvalis::scheduler {

class BackupGate {
public:
    // Held while an automatic backup runs; the next one in line goes when it is dropped.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(BackupGate* g) : gate_(g) {}
        Lease(Lease&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Lease& operator=(Lease&& o) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }
        void release();

    private:
        BackupGate* gate_ = nullptr;
    };

    BackupGate();
    BackupGate(const BackupGate&) = delete;
    BackupGate& operator=(const BackupGate&) = delete;

    // Waits, without holding a thread, until every earlier holder has let go (first come,
    // first served).
    asio::awaitable<Lease> acquire();

private:
    void release();

    // A one-place channel: the place is taken while the gate is held; waiting senders queue.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

}  // namespace orvalis::scheduler
