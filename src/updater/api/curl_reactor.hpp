#pragma once
// libcurl's multi interface on the runtime's reactor, private to the HTTP client: one transfer,
// driven by the task that awaits it. The task itself calls curl_multi_socket_action when one of
// curl's sockets is ready or curl's timer is due, and in between waits for them on the reactor,
// so a transfer holds no thread while it waits and each piece is taken in the task with no
// hand-off between threads. A piece that arrives while the previous one is still held pauses the
// transfer until that one is taken, so memory stays bounded whatever the body's size.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "updater/api/http.hpp"

namespace orvalis::updater::detail {

using Executor = asio::thread_pool::executor_type;

struct Client {
    CURL* easy = nullptr;
    runtime::Runtime* rt = nullptr;
    std::chrono::milliseconds timeout{};
    ~Client() {
        if (easy) curl_easy_cleanup(easy);
    }
};

// What the waits on curl's sockets and timer report. They complete on any worker thread, so this
// is the one part of a transfer that two threads touch.
struct Wakeups {
    struct Event {
        curl_socket_t fd;    // CURL_SOCKET_TIMEOUT for the timer
        std::uint64_t from;  // the socket's or the timer's arming that waited
        int select;          // CURL_CSELECT_* bits
    };

    std::mutex mu;
    std::vector<Event> fired;
    std::move_only_function<void()> resume;  // the waiting task, when it waits

    void record(Event e) {
        std::move_only_function<void()> r;
        {
            std::lock_guard l(mu);
            fired.push_back(e);
            r = std::exchange(resume, nullptr);
        }
        if (r) r();
    }
    void take(std::vector<Event>& out) {
        out.clear();
        std::lock_guard l(mu);
        std::swap(out, fired);
    }
};

// One of curl's sockets, watched without owning it (curl closes it). It is on the reactor only
// while the task waits on it: a socket left registered would wake the reactor at every packet
// that comes in while curl is reading.
struct Watch {
    explicit Watch(const Executor& ex) : sd(ex) {}
    asio::posix::basic_stream_descriptor<Executor> sd;
    int wanted = 0;            // CURL_POLL_IN / CURL_POLL_OUT
    std::uint64_t arming = 0;  // which registration the pending waits belong to
};

struct Transfer {
    explicit Transfer(const Executor& ex) : executor(ex), timer(ex) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Executor executor;
    std::shared_ptr<Client> client;
    CURLM* multi = nullptr;
    bool added = false;
    curl_slist* header_lines = nullptr;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};

    // curl's sockets and timer.
    std::map<curl_socket_t, std::unique_ptr<Watch>> watches;
    std::uint64_t next_arming = 1;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> timer;
    std::uint64_t timer_arming = 0;  // which wait of the timer is the live one
    bool timer_armed = false;
    std::optional<long> timer_wish;  // set by curl's timer callback, applied after each call into curl
    std::optional<std::chrono::steady_clock::time_point> timer_due;  // when curl wants to run
    bool run_now = false;
    std::shared_ptr<Wakeups> wakeups = std::make_shared<Wakeups>();
    std::vector<Wakeups::Event> events;

    // The final answer's head.
    bool head = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    std::string content_type;
    HeaderList headers;

    // The header block being received.
    HeaderList block;
    long block_status = 0;
    bool block_location = false;

    std::optional<std::string> refusal;  // the answer refused as its head came (transfer_coding_refusal)

    std::optional<std::string> piece;                                 // the body piece not yet taken
    bool paused = false;                                              // curl holds the next one until this one is taken
    std::move_only_function<bool(std::string_view)>* take = nullptr;  // takes each piece as it comes
    bool finished = false;
    std::optional<std::string> error;
};

// Hands the transfer's easy handle, its request already set, to a multi handle of its own with
// the head, body, socket and timer callbacks: from here the client's time limit counts. The error
// is curl's description.
Result<void> start(Transfer& t);

// What the driving task waits for.
enum class Until {
    Head,   // the final answer's head
    Piece,  // a body piece held in `piece`
    End,    // the transfer's end, each piece going to `take`
};

// Runs the transfer in the calling task until `until` is reached or the transfer has ended.
asio::awaitable<void> drive(Transfer& t, Until until);

}  // namespace orvalis::updater::detail
