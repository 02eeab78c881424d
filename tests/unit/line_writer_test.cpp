#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.hpp"

using orvalis::shell::LineWriter;

namespace {

// A LineWriter on the write end of a pipe, and the read end to see what it sent.
struct Pipe {
    int fds[2] = {-1, -1};
    std::FILE* w = nullptr;
    Pipe() {
        EXPECT_EQ(::pipe(fds), 0);
        w = ::fdopen(fds[1], "w");
    }
    ~Pipe() {
        if (w) (void)std::fclose(w);
        ::close(fds[0]);
    }
    // What has arrived within `ms` of waiting for the first byte.
    std::string read_within(int ms) {
        std::string got;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, got.empty() ? ms : 0) == 1) {
            char buf[65536];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

}  // namespace

TEST(LineWriter, HeldBackLinesGoOutSoonAndBeforeTheNextLine) {
    Pipe p;
    LineWriter out(p.w);
    out.write_soon("e1");
    // Nothing else is written: the line still arrives, without waiting for more.
    EXPECT_EQ(p.read_within(2000), "e1\n");
    // Just after a write (the flusher still awake) and once it has gone idle, alike.
    out.write_soon("e2");
    EXPECT_EQ(p.read_within(2000), "e2\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.write_soon("e3");
    EXPECT_EQ(p.read_within(2000), "e3\n");

    out.write_soon("e4");
    out.write_soon("e5");
    out.write("answer");
    EXPECT_EQ(p.read_within(2000), "e4\ne5\nanswer\n");
}

TEST(LineWriter, LinesOfConcurrentWritersStayWholeAndInOrder) {
    Pipe p;
    std::string got;
    std::thread reader([&] {
        for (;;) {
            std::string more = p.read_within(5000);
            if (more.empty()) return;
            got += more;
            if (got.ends_with("end\n")) return;
        }
    });
    {
        LineWriter out(p.w);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&out, t] {
                for (int i = 0; i < 5000; ++i) out.write_soon(std::to_string(t) + ":" + std::to_string(i));
            });
        for (auto& w : writers) w.join();
        out.write("end");
    }
    reader.join();
    int next[4] = {0, 0, 0, 0};
    std::size_t at = 0;
    int lines = 0;
    while (at < got.size()) {
        const std::size_t nl = got.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = got.substr(at, nl - at);
        at = nl + 1;
        if (line == "end") break;
        const auto colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        const int t = std::stoi(line.substr(0, colon));
        EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]) << line;  // each writer's own order
        ++next[t];
        ++lines;
    }
    EXPECT_EQ(lines, 20000);
    EXPECT_EQ(at, got.size());  // "end" came last
}
