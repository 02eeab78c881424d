#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

using namespace orvalis;

TEST(Process, LargeInputAndBothOutputsWithoutDeadlock) {
    // The child echoes 8 MiB of input to stdout and writes 8 MiB to stderr while reading.
    const std::string input(8 << 20, 'x');
    platform::ProcessSpec spec{"/bin/sh", {"-c", "head -c 8388608 /dev/zero | tr '\\0' e >&2 & cat; wait"}, {}, {}};
    auto r = platform::run_process(spec, input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_EQ(r->err.size(), size_t(8 << 20));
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

TEST(Process, StreamingSinkErrorEndsTheChild) {
    platform::StreamSink sink = [](std::string_view) -> Result<void> { return fail("disque plein"); };
    auto r = platform::run_process_streaming({"/bin/sh", {"-c", "yes"}, {}, {}}, nullptr, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disque plein");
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
