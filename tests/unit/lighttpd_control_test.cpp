#include <gtest/gtest.h>

#include <future>

#include "legacy/lighttpd/lighttpd.hpp"
#include "platform/installation.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace orvalis;

// One worker, and the one blocking thread held: a task queued on the worker behind the stop looks
// whether the stop has answered, then frees the blocking thread. A stop run on the worker would
// have answered by then; one on the blocking pool waits its turn.
TEST(LighttpdControl, StopWaitsOnTheBlockingPoolNotOnAWorker) {
    test_support::TempDir root;
    const platform::Installation inst = platform::make_installation(root.path);
    runtime::Runtime rt(1, 1);
    std::promise<void> held, release;
    auto held_now = held.get_future();
    auto released = release.get_future().share();
    bool answered = false, answered_while_held = true;
    Result<void> answer = fail("no answer");

    rt.spawn([&rt, &held, released]() -> asio::awaitable<void> {
        auto hold = [&held, released] {
            held.set_value();
            released.wait();
        };
        auto holding = runtime::run_blocking(rt, std::move(hold));
        (void)co_await std::move(holding);
    });
    held_now.wait();
    rt.spawn([&]() -> asio::awaitable<void> {
        auto stopping = lighttpd::stop_lighttpd_task(rt, inst);
        answer = co_await std::move(stopping);
        answered = true;
    });
    rt.spawn([&]() -> asio::awaitable<void> {
        answered_while_held = answered;
        release.set_value();
        co_return;
    });
    rt.wait_idle();
    EXPECT_FALSE(answered_while_held);
    EXPECT_EQ(answer, Result<void>{});  // nothing of this installation runs
}
