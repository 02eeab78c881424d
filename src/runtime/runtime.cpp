/*
 * Runtime counts tasks started with spawn under a mutex, so wait_idle can block until that count
 * reaches zero, and its destructor stops and joins both pools. The free functions turn a task's
 * exception into text and pause a coroutine on a timer.
 */
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace orvalis::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : workers_(workers), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

// Both pools are stopped before either is joined, so queued work in each is abandoned.
void Runtime::shutdown() {
    workers_.stop();
    blocking_.stop();
    workers_.join();
    blocking_.join();
}

void Runtime::begin_task() {
    std::lock_guard l(mu_);
    ++running_;
}

void Runtime::end_task() {
    std::lock_guard l(mu_);
    // Only the end that brings the count to zero wakes the waiters: with two tasks running, the
    // first end leaves 1 and wakes no one.
    if (--running_ == 0) idle_.notify_all();
}

void Runtime::wait_idle() {
    std::unique_lock l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
}

std::string describe_task_failure(std::exception_ptr e) {
    try {
        // Rethrown so the handlers can tell a std::exception, whose what() text is kept, from any
        // other thrown value.
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return fmt::format("la tâche s'est interrompue ({})", ex.what());
    } catch (...) {
        return "la tâche s'est interrompue (erreur inconnue)";
    }
}

std::string cancelled_text(std::string_view label, std::string_view description) {
    return fmt::format("{} : {}", label, description);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    // The timer runs on the coroutine's own executor, so the coroutine resumes there.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvalis::runtime
