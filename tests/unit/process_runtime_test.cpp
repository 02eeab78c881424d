#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "runtime/latch.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace orvalis;

TEST(Process, LargeInputAndBothOutputsWithoutDeadlock) {
    // The child echoes 8 MiB of input to stdout and writes 8 MiB to stderr while reading.
    const std::string input(8 << 20, 'x');
    platform::ProcessSpec spec{"/bin/sh", {"-c", "head -c 8388608 /dev/zero | tr '\\0' e >&2 & cat; wait"}, {}, {}};
    auto r = platform::run_process(spec, input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out.size(), input.size());
    // Standard error is read to its end too, and only its first part kept.
    EXPECT_EQ(r->err, std::string(platform::KEPT_ERROR_BYTES, 'e'));
}

TEST(Process, ExitCodesSignalsAndLaunchFailure) {
    auto r = platform::run_process({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");

    auto k = platform::run_process({"/bin/sh", {"-c", "kill -9 $$"}, {}, {}});
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->status.code.has_value());
    EXPECT_EQ(k->status.signal, 9);

    auto missing = platform::run_process({"/nonexistent/tool", {}, {}, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    // Without piped input the child reads /dev/null at once.
    auto cat = platform::run_process({"/bin/cat", {}, {}, {}});
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->out, "");
}

// Whether the child took all of its input: one that ends early, well or not, neither blocks the
// writer on a full pipe nor passes for one that read everything; one that closes its outputs
// still gets all of it.
TEST(Process, ChildThatEndsBeforeTheEndOfItsInput) {
    const std::string big(4 << 20, 'x'), small = "0123456789";
    struct Case {
        const char* script;
        const std::string* input;
        bool read;
        int code;
    } cases[] = {
        {"exit 0", &big, false, 0},
        {"exit 0", &small, false, 0},
        {"dd bs=1 count=5 of=/dev/null status=none", &small, false, 0},
        {"head -c 1000 >/dev/null; exit 3", &big, false, 3},
        {"cat >/dev/null", &big, true, 0},
        {"exec >&- 2>&-; cat >/dev/null", &big, true, 0},
        {"cat >/dev/null; exit 2", &small, true, 2},
        // Its input closed unread while it goes on writing: the writer waits on the full pipe
        // only until the child ends.
        {"exec <&-; head -c 1000000 /dev/zero", &big, false, 0},
        {"exec <&-; head -c 1000000 /dev/zero", &small, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = platform::run_process({"/bin/sh", {"-c", c.script}, {}, {}}, *c.input);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status.code, c.code);
        EXPECT_EQ(r->input_read, c.read);
    }
    auto none = platform::run_process({"/bin/sh", {"-c", "exit 0"}, {}, {}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->input_read);

    // Our end of the input pipe is never the child's: it sees its standard streams only.
    auto fds = platform::run_process({"/bin/sh", {"-c", "ls /proc/self/fd | wc -l"}, {}, {}}, small);
    ASSERT_TRUE(fds) << fds.error();
    EXPECT_EQ(fds->out, "4\n");  // 0, 1, 2 and the one ls opens
}

// A source that fails part-way ends the child before its input closes: the child never takes
// the part it got for the whole of it.
TEST(Process, SourceErrorEndsTheChildBeforeTheEndOfItsInput) {
    const test_support::TempDir tmp;
    int calls = 0;
    const platform::StreamSource source = [&calls](char* buf, size_t cap) -> Result<size_t> {
        if (++calls > 1) return fail("lecture interrompue");
        const std::string_view piece = "INSERT INTO t VALUES (1);\n";
        const size_t n = std::min(cap, piece.size());
        std::copy_n(piece.data(), n, buf);
        return n;
    };
    const platform::StreamSink sink = [](std::string_view) -> Result<void> { return {}; };
    const std::string seen_end = (tmp / "seen_end").string();
    auto r = platform::run_process_streaming({"/bin/sh", {"-c", "cat >/dev/null; touch '" + seen_end + "'"}, {}, {}},
                                             &source, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lecture interrompue");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(std::filesystem::exists(seen_end));
}

// A child whose end cannot be told (reaped by the system: SIGCHLD ignored) never passes for
// one that succeeded.
TEST(Process, AnEndThatCannotBeToldIsNoSuccess) {
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        (void)::signal(SIGCHLD, SIG_IGN);
        auto r = platform::run_process({"/bin/sh", {"-c", "exit 0"}, {}, {}});
        ::_exit(r && !r->status.success() && !r->status.code && r->status.signal == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(tester, &st, 0), tester);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Process, StreamingSinkErrorEndsTheChild) {
    platform::StreamSink sink = [](std::string_view) -> Result<void> { return fail("disque plein"); };
    auto r = platform::run_process_streaming({"/bin/sh", {"-c", "yes"}, {}, {}}, nullptr, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disque plein");
}

// Whether a process has ended: gone, or a zombie that its new parent has yet to reap.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, ToolsEndWithTheProgram) {
    // The child asks for SIGKILL at its parent's end, and still has it after its exec.
    auto asked = platform::run_process(
        {"/usr/bin/python3",
         {"-c", "import ctypes; s = ctypes.c_int(); ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)"},
         {},
         {}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->out, "9\n");

    // A program killed while its tool runs: the tool ends at once, not a minute later.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        const platform::StreamSink sink = [fd = report[1]](std::string_view piece) -> Result<void> {
            if (::write(fd, piece.data(), piece.size()) < 0) return fail("write");
            return {};
        };
        (void)platform::run_process_streaming({"/bin/sh", {"-c", "echo $$; exec sleep 60"}, {}, {}}, nullptr, sink);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(report[0]);
    ASSERT_FALSE(line.empty());
    const pid_t tool = std::stoi(line);
    ASSERT_FALSE(ended(tool));
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ::waitpid(program, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended(tool) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(tool));
    if (!ended(tool)) (void)::kill(tool, SIGKILL);  // what the test found; only the clean-up here
}

TEST(Runtime, BlockingTaskValueAndFailure) {
    runtime::Runtime rt(2, 2);
    std::promise<std::pair<int, std::string>> done;
    rt.spawn([&]() -> asio::awaitable<void> {
        auto ok = co_await runtime::run_blocking(rt, [] { return 42; });
        auto bad = co_await runtime::run_blocking(rt, []() -> int { throw std::runtime_error("boom"); });
        done.set_value({ok.value_or(0), bad ? std::string() : bad.error()});
    });
    auto [v, err] = done.get_future().get();
    EXPECT_EQ(v, 42);
    EXPECT_NE(err.find("boom"), std::string::npos);
}

namespace {

// Runs `a` on the runtime's workers and answers its value.
template <class T>
T awaited(runtime::Runtime& rt, asio::awaitable<T> a) {
    std::promise<T> done;
    rt.spawn([&done, a = std::move(a)]() mutable -> asio::awaitable<void> { done.set_value(co_await std::move(a)); });
    return done.get_future().get();
}

// A Result as text, for readable failures.
std::string shown(const Result<int>& r) { return r ? "value " + std::to_string(*r) : "error " + r.error(); }
std::string shown(const Result<void>& r) { return r ? "done" : "error " + r.error(); }

constexpr const char* LABEL = "Tâche de test annulée";

template <class F>
concept awaitable_flat = requires(runtime::Runtime& rt, F f) {
    runtime::run_blocking_result(rt, LABEL, f);
};
static_assert(awaitable_flat<Result<int> (*)()> && awaitable_flat<Result<void> (*)()>);
static_assert(!awaitable_flat<int (*)()> && !awaitable_flat<void (*)()>);

}  // namespace

TEST(Runtime, BlockingResultAwaitedFlat) {
    runtime::Runtime rt(2, 2);
    const std::string stopped = "Tâche de test annulée : la tâche s'est interrompue (boom)";
    struct Case {
        const char* name;
        std::function<Result<int>()> work;
        Result<int> expected;
    };
    const Case cases[] = {
        {"value", [] { return Result<int>(42); }, 42},
        {"its own error, unlabelled", []() -> Result<int> { return fail("disque plein"); }, fail("disque plein")},
        {"throws", []() -> Result<int> { throw std::runtime_error("boom"); }, fail(stopped)},
        {"throws a non-exception", []() -> Result<int> { throw 7; },
         fail("Tâche de test annulée : la tâche s'est interrompue (erreur inconnue)")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(awaited(rt, runtime::run_blocking_result(rt, LABEL, c.work))), shown(c.expected)) << c.name;

    struct VoidCase {
        const char* name;
        std::function<Result<void>()> work;
        Result<void> expected;
    };
    const VoidCase void_cases[] = {
        {"done", [] { return Result<void>{}; }, Result<void>{}},
        {"its own error, unlabelled", []() -> Result<void> { return fail("disque plein"); }, fail("disque plein")},
        {"throws", []() -> Result<void> { throw std::runtime_error("boom"); }, fail(stopped)},
    };
    for (const auto& c : void_cases)
        EXPECT_EQ(shown(awaited(rt, runtime::run_blocking_result(rt, LABEL, c.work))), shown(c.expected)) << c.name;

    // A value that can only move comes through.
    auto only_moves = [] { return Result<std::unique_ptr<int>>(std::make_unique<int>(5)); };
    auto moved = awaited(rt, runtime::run_blocking_result(rt, LABEL, only_moves));
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(**moved, 5);
}

TEST(Runtime, BlockingResultKeepsItsLabelPastTheCallersText) {
    // The awaitable is made in one statement and awaited later: the caller's label text is gone
    // by then.
    runtime::Runtime rt(2, 2);
    std::optional<asio::awaitable<Result<int>>> task;
    {
        std::string label = std::string("Tâche de sauvegarde") + " annulée";
        task = runtime::run_blocking_result(rt, label, []() -> Result<int> { throw std::runtime_error("boom"); });
        label.assign(label.size(), 'x');
    }
    EXPECT_EQ(shown(awaited(rt, std::move(*task))),
              "error Tâche de sauvegarde annulée : la tâche s'est interrompue (boom)");
}

TEST(Runtime, BlockingTaskOfAPlainFunction) {
    runtime::Runtime rt(2, 2);
    int runs = 0;
    EXPECT_EQ(shown(awaited(rt, runtime::run_blocking(rt, [&runs] { ++runs; }))), "done");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(shown(awaited(rt, runtime::run_blocking(rt, [] { throw std::runtime_error("boom"); }))),
              "error la tâche s'est interrompue (boom)");
    // A Result is the task's value there: the caller tells the two failures apart.
    const auto nested = awaited(rt, runtime::run_blocking(rt, []() -> Result<int> { return fail("disque plein"); }));
    ASSERT_TRUE(nested);
    EXPECT_EQ(shown(*nested), "error disque plein");
}

TEST(Runtime, ALatchHoldsItsWaitersUntilItOpens) {
    runtime::Runtime rt(2, 2);
    runtime::Latch latch;
    std::atomic<int> through{0};
    for (int i = 0; i < 3; ++i)
        rt.spawn([&]() -> asio::awaitable<void> {
            auto waiting = latch.wait();
            co_await std::move(waiting);
            ++through;
        });
    // The waiters hold no worker: another task still runs meanwhile.
    EXPECT_EQ(awaited(rt, []() -> asio::awaitable<int> { co_return 7; }()), 7);
    EXPECT_EQ(through.load(), 0);
    latch.open();
    rt.wait_idle();
    EXPECT_EQ(through.load(), 3);
    // Once open, a wait passes at once, and so does one on a latch made open.
    runtime::Latch open(true);
    for (runtime::Latch* l : {&latch, &open})
        rt.spawn([&, l]() -> asio::awaitable<void> {
            auto waiting = l->wait();
            co_await std::move(waiting);
            ++through;
        });
    rt.wait_idle();
    EXPECT_EQ(through.load(), 5);
}
