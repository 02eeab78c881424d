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
