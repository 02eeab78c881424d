#pragma once
// The async runtime: worker threads for the command coroutines and long-lived tasks, and a
// separate pool of blocking threads for work that holds a thread (tool runs, crypto, file walks).
//
// The g++ 12 rule for every coroutine: a statement that awaits (a full-expression holding a
// co_await, a declaration's initialiser included) initialises no aggregate member-wise when one of
// the members has a destructor. Such are a lambda capturing a value that has one (`[inst] {...}`,
// `[s = std::move(s)] {...}`: a closure is an aggregate of its captures), given to a coroutine,
// to co_spawn or to anything else in the statement; a braced or parenthesised aggregate
// (`DbEnv{...}`, `DbEnv(...)`, a `{...}` argument); a default argument that makes one. g++ 12
// builds each such member in a slot of its own, copies it bitwise into the aggregate and destroys
// both (GCC bug 100611): a double free, or a short std::string pointing into the other copy. Make
// the lambda or the aggregate in a statement of its own and pass it with std::move. The rest is
// safe as written: a temporary that a constructor or a call makes (`std::string(...)`, a class
// with constructors, `make_db_env(...)`), a trivially destructible one (a duration, an address, a
// lambda without captures or capturing by reference), no arguments, a named argument,
// `co_await timer.async_wait(use_awaitable)`, `co_return co_await f(...)`, `co_await
// std::move(named)`. scripts/check-awaits finds the statements that break the rule;
// scripts/check-awaits-cases.cpp has one of each form and runs them.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.hpp"

namespace orvalis::runtime {

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a coroutine (or a function returning one) as a detached task on the workers; an
    // escaping exception is dropped. The task counts as running work until it ends.
    template <class Awaitable>
    void spawn(Awaitable&& a) {
        begin_task();
        asio::co_spawn(workers_, std::forward<Awaitable>(a), [this](const std::exception_ptr&) { end_task(); });
    }

    // Starts a task that lives as long as the process (it is not counted as running work).
    template <class Awaitable>
    void spawn_service(Awaitable&& a) {
        asio::co_spawn(workers_, std::forward<Awaitable>(a), [](const std::exception_ptr&) {});
    }

    // Waits until no task started with spawn() is running.
    void wait_idle();

    // Stops the pools and joins their threads (abandoning queued work).
    void shutdown();

private:
    void begin_task();
    void end_task();

    std::mutex mu_;
    std::condition_variable idle_;
    size_t running_ = 0;
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

// The runtime's description of a task that did not complete.
std::string describe_task_failure(std::exception_ptr e);

// The error of a blocking task that did not complete, under the caller's label: "{label} :
// {description}", e.g. "Tâche de sauvegarde annulée : la tâche s'est interrompue (...)".
std::string cancelled_text(std::string_view label, std::string_view description);

// Outcome of a blocking task: its value, or the description of why it did not complete.
template <class T>
using TaskResult = std::expected<T, std::string>;

// Whether R is a Result.
template <class R>
constexpr bool is_result = false;
template <class T>
constexpr bool is_result<Result<T>> = true;

// Runs `f` on the blocking pool and resumes the caller on its own executor when it is done.
// A function that throws is a task that did not complete. For a function that answers a Result,
// this is the form for a caller that treats a task that did not complete apart from the
// function's own error; the others await run_blocking_result.
template <class F>
auto run_blocking(Runtime& rt, F f) -> asio::awaitable<TaskResult<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            co_await asio::co_spawn(
                rt.blocking_pool(),
                [&f]() -> asio::awaitable<void> {
                    f();
                    co_return;
                },
                asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return std::unexpected(describe_task_failure(failure));
        co_return TaskResult<void>{};
    } else {
        // The pool's coroutine puts the value here rather than answering it: an answer would need
        // a default value for a task that throws, and g++ 12 wrongly warns that moving an
        // optional Result of a scalar out of it reads uninitialised memory.
        std::optional<R> value;
        try {
            co_await asio::co_spawn(
                rt.blocking_pool(),
                [&f, &value]() -> asio::awaitable<void> {
                    value.emplace(f());
                    co_return;
                },
                asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return std::unexpected(describe_task_failure(failure));
        co_return TaskResult<R>(std::move(*value));
    }
}

// Runs `f`, which answers a Result, on the blocking pool and awaits as that Result: a task that
// did not complete is the error cancelled_text(cancelled, ...). The label is a string because the
// coroutine keeps its own copy: a view would outlive a caller's temporary text, the awaitable
// being awaited after the statement that made it.
template <class F>
requires is_result<std::invoke_result_t<F&>>
auto run_blocking_result(Runtime& rt, std::string cancelled, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    auto task = run_blocking(rt, std::move(f));
    auto done = co_await std::move(task);
    if (!done) co_return fail(cancelled_text(cancelled, done.error()));
    co_return std::move(*done);
}

// A pause that holds no thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace orvalis::runtime
