#pragma once
// The local test update server (tests/integration/update_server/server.py) as a child process,
// and a way to run a coroutine to its end from a test.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"

namespace orvalis::testing {

inline std::filesystem::path source_root() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Runs `a` on the runtime's workers and waits for its value.
template <class T>
T run_task(runtime::Runtime& rt, asio::awaitable<T> a) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    rt.spawn([done, a = std::move(a)]() mutable -> asio::awaitable<void> {
        try {
            T value = co_await std::move(a);
            done->set_value(std::move(value));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    return fut.get();
}

class UpdateServerProcess {
public:
    // Starts the server with `config` over HTTP and HTTPS (a CA made in `dir`).
    UpdateServerProcess(const std::filesystem::path& dir, const nlohmann::json& config) {
        std::filesystem::create_directories(dir);
        const auto cfg = dir / "config.json";
        std::ofstream(cfg) << config.dump();
        const auto ready = dir / "ready.json";
        std::filesystem::remove(ready);
        const std::string script = (source_root() / "tests/integration/update_server/server.py").string();
        const std::string cfg_s = cfg.string(), tls_s = (dir / "tls").string(), ready_s = ready.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ::_exit(127);  // never outlives the test
            (void)std::freopen("/dev/null", "w", stdout);
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--config", cfg_s.c_str(), "--tls-dir",
                    tls_s.c_str(), "--ready-file", ready_s.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i) ::usleep(20'000);
        if (!std::filesystem::exists(ready)) throw std::runtime_error("update server did not start");
        std::ifstream in(ready);
        const auto info = nlohmann::json::parse(in);
        http_url = info["http"].get<std::string>();
        https_url = info["https"].get<std::string>();
        ca_file = info["ca_file"].get<std::string>();
    }
    ~UpdateServerProcess() {
        if (pid_ > 0) {
            (void)::kill(pid_, SIGTERM);  // ours and not yet reaped: it is there to end
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    std::string http_url, https_url;
    std::filesystem::path ca_file;

private:
    pid_t pid_ = -1;
};

}  // namespace orvalis::testing
