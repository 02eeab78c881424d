#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "scheduler/gate.hpp"

using namespace orvalis;
using namespace std::chrono_literals;

TEST(BackupGate, OneHolderAtATimeInArrivalOrder) {
    runtime::Runtime rt(4, 4);
    scheduler::BackupGate gate;
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside = 0, most_inside = 0;
    std::promise<void> first_in;
    std::promise<void> let_first_go;
    auto let_go = let_first_go.get_future().share();

    const auto holder = [&](int n) -> asio::awaitable<void> {
        auto lease = co_await gate.acquire();
        const int now_inside = ++inside;
        most_inside = std::max(most_inside.load(), now_inside);
        {
            std::lock_guard l(mu);
            order.push_back(n);
        }
        if (n == 0) {
            first_in.set_value();
            // Holds the gate on the blocking pool until the test lets it go.
            // Named: made inside a statement that awaits, a lambda capturing a value that has a
            // destructor (the future) is destroyed twice by g++ 12 (see runtime.hpp).
            const auto wait_release = [let_go] { let_go.wait(); };
            auto waiting = runtime::run_blocking(rt, wait_release);
            (void)co_await std::move(waiting);
        } else {
            co_await runtime::sleep_for(5ms);
        }
        --inside;
    };

    rt.spawn(holder(0));
    first_in.get_future().wait();
    for (int n = 1; n <= 4; ++n) {
        rt.spawn(holder(n));
        std::this_thread::sleep_for(20ms);  // queued behind the holder, in this order
    }
    {
        std::lock_guard l(mu);
        EXPECT_EQ(order, std::vector<int>{0});
    }
    let_first_go.set_value();
    rt.wait_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(most_inside, 1);

    // Free again: a new holder goes through at once, and a moved lease releases once.
    std::promise<void> again;
    auto again_set = again.get_future();  // taken before the task can set it
    rt.spawn([&]() -> asio::awaitable<void> {
        auto a = co_await gate.acquire();
        auto b = std::move(a);
        b.release();
        auto c = co_await gate.acquire();
        again.set_value();
    });
    EXPECT_EQ(again_set.wait_for(5s), std::future_status::ready);
    // The task still runs after set_value (the promise's own notify, the leases' release): the
    // promise and the gate must outlive it.
    rt.wait_idle();
}
