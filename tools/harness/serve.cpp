// HTTP mode: the embedded pages and the commands over HTTP on 127.0.0.1, so that the real page
// runs in an ordinary browser against the real native side.
//
//   GET  /index.html[?mode=admin]   the page, with the bridge script loaded before main.js
//   GET  /main.js, /style.css, /icon.png, /orvalis-bridge.js
//   POST /invoke {"cmd","args"}     {"ok": VALUE} or {"err": "TEXT"}
//   GET  /events                    server-sent events, data lines {"event": NAME, "payload": ...}
//
// One small HTTP/1.1 server: a coroutine per connection, each on its own strand, with keep-alive;
// calls run concurrently because each only waits for its own answer.
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "main/dispatch.hpp"
#include "shell/pages.hpp"
#include "options.hpp"
#include "serve_bridge.hpp"
#include "shell/headless/headless_shell.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace orvalis::harness {
namespace {

using asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing, so each caller checks
// ec itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Together with MAX_BODY_BYTES, this is the connection buffer's maximum size, so reads fail rather
// than grow the buffer past it.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// The pages are served under the same strict policy as in the desktop shell: scripts and styles
// from the page's own origin only, no inline code.
constexpr const char* PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// ---------------------------------------------------------------------------------------------
// Events: every open /events stream gets each event, in the order sent.

struct Subscriber {
    // The timer is set never to expire. It ends a wait only when cancelled, which publish and
    // watch_close do.
    explicit Subscriber(const asio::any_io_executor& strand) : ex(strand), wake(strand) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor ex;  // the connection's strand: the members below live on it
    asio::steady_timer wake;
    // Messages not yet written to the stream. They are pushed by handlers posted to ex and popped
    // by serve_events on the same strand.
    std::deque<std::string> queue;
    // Set by watch_close once the browser's side of the connection ends.
    bool closed = false;
};

// subs_ is guarded by mu_ because publish can be called from outside the connections' strands,
// while each subscriber's queue is changed only on its own strand.
class Broadcaster {
public:
    void add(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard l(mu_);
        subs_.push_back(s);
    }
    void remove(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard l(mu_);
        std::erase(subs_, s);
    }
    // The message is formatted once. Posting under the lock means two publishes reach every
    // subscriber's strand in the same order.
    void publish(std::string_view event, const Json& payload) {
        Json line;
        line["event"] = event;
        line["payload"] = payload;
        const std::string message = "data: " + to_compact(line) + "\n\n";
        std::lock_guard l(mu_);
        for (const auto& s : subs_) {
            // The handler holds its own shared_ptr, so a subscriber removed meanwhile still exists
            // when the post runs.
            asio::post(s->ex, [s, message] {
                s->queue.push_back(message);
                s->wake.cancel();
            });
        }
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Subscriber>> subs_;
};

// Shared by every connection coroutine for the server's lifetime.
struct Server {
    App& app;
    Broadcaster& events;
};

// ---------------------------------------------------------------------------------------------
// HTTP

struct Request {
    std::string method;
    std::string path;  // without the query
    std::string body;
    bool keep_alive = true;
};

// Head and body are returned in one string. Content-Length lets a keep-alive client find where the
// body ends, and the page policy is added only when page is true.
std::string response(int status, std::string_view reason, std::string_view type, std::string_view body, bool keep_alive,
                     bool page = false) {
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n",
        status, reason, type, body.size());
    if (page) head += fmt::format("Content-Security-Policy: {}\r\n", PAGE_POLICY);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    head.append(body);
    return head;
}

std::string json_error(int status, std::string_view reason, const std::string& text, bool keep_alive) {
    Json body;
    body["err"] = text;
    return response(status, reason, "application/json", to_compact(body), keep_alive);
}

// Reads one request; none when the client closed the connection between requests.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& sock, asio::streambuf& buf) {
    // n counts the bytes up to and including the blank line. buf may already hold bytes beyond it:
    // part of the body or a next request.
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", use_tuple);
    if (ec) co_return std::nullopt;
    if (n > MAX_HEADER_BYTES) co_return std::nullopt;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);

    Request req;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    // If the first space is missing, the search starts at npos and also gives npos, so the check
    // below rejects the line.
    const std::size_t sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return std::nullopt;
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Example: '/index.html?mode=admin' gives path '/index.html'.
    req.path = target.substr(0, target.find_first_of("?#"));
    const std::string version = first.substr(sp2 + 1);
    // Anything but HTTP/1.1 defaults to closing, unless a Connection header below says keep-alive.
    req.keep_alive = version == "HTTP/1.1";

    std::size_t length = 0;
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        // An empty line ends the headers; a line without a colon is skipped.
        if (end == std::string::npos || end == pos) break;
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view field(line);
        const std::string name = text::ascii_lower(text::trim(field.substr(0, colon)));
        const std::string value(text::trim(field.substr(colon + 1)));
        if (name == "content-length") {
            try {
                // A non-numeric length makes stoul throw, which drops the request and ends the
                // connection.
                length = std::stoul(value);
            } catch (const std::exception&) {
                co_return std::nullopt;
            }
        } else if (name == "connection") {
            const std::string v = text::ascii_lower(value);
            if (v == "close")
                req.keep_alive = false;
            else if (v == "keep-alive")
                req.keep_alive = true;
        }
    }
    if (length > MAX_BODY_BYTES) co_return std::nullopt;
    // Part of the body may already be buffered by read_until; only the rest is read. Example: with
    // length 100 and 40 bytes buffered, 60 more are read.
    if (buf.size() < length) {
        const std::size_t missing = length - buf.size();
        auto [rec, rn] = co_await asio::async_read(sock, buf, asio::transfer_exactly(missing), use_tuple);
        if (rec) co_return std::nullopt;
        (void)rn;
    }
    // Only length bytes are taken, so a pipelined next request stays in buf for the next call.
    req.body.assign(asio::buffers_begin(buf.data()),
                    asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(length));
    buf.consume(length);
    co_return req;
}

// One call through the program's own dispatcher; the answer comes back on the connection's strand.
struct PendingCall {
    // Same never-expiring timer: the dispatcher's answer cancels it to wake the waiting coroutine.
    explicit PendingCall(const asio::any_io_executor& strand) : ex(strand), done(strand) {
        done.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor ex;
    asio::steady_timer done;
    std::optional<Result<std::string>> answer;
};

asio::awaitable<std::string> invoke(Server& srv, const Request& req) {
    // Text that is not JSON becomes a discarded value, which fails the is_object check below.
    const Json call = parse_json(req.body).value_or(Json(Json::value_t::discarded));
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string())
        co_return json_error(400, "Bad Request", "Requête invalide : un objet JSON avec cmd (texte) est attendu.",
                             req.keep_alive);
    const std::string name = call["cmd"].get<std::string>();
    // Missing or non-object args are replaced by an empty object.
    Json args = call.contains("args") && call["args"].is_object() ? call["args"] : Json::object();

    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingCall>(ex);
    // The callback may run on another thread. It posts to the connection's strand, so answer and
    // done are touched only there.
    const bool taken = dispatch_command(srv.app, name, std::move(args), [pending](Result<std::string> r) {
        asio::post(pending->ex, [pending, r = std::move(r)]() mutable {
            pending->answer = std::move(r);
            pending->done.cancel();
        });
    });
    // An unknown command gets its answer at once, and the wait loop below is skipped.
    if (!taken) pending->answer = fail(command_not_found_text(name));
    // Loops until answer is set, so a wait that ends for any other reason simply waits again.
    while (!pending->answer) {
        auto [ec] = co_await pending->done.async_wait(use_tuple);
        (void)ec;
    }
    const Result<std::string>& r = *pending->answer;
    std::string body;
    if (r) {
        // *r is already JSON text and is inserted unchanged: '42' gives {"ok":42}. Errors also
        // come back with status 200, as {"err": ...}.
        body = fmt::format("{{\"ok\":{}}}", *r);
    } else {
        Json e;
        e["err"] = r.error();
        body = to_compact(e);
    }
    co_return response(200, "OK", "application/json; charset=utf-8", body, req.keep_alive);
}

std::string serve_page(const Request& req) {
    // '/' serves index.html; any other path drops its leading '/'.
    std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    if (name == BRIDGE_SCRIPT_NAME)
        return response(200, "OK", "text/javascript; charset=utf-8", bridge_script(), req.keep_alive, true);
    const auto data = pages::find(name);
    // A name containing '/' is refused even if pages::find knows it, so only top-level names are
    // served.
    if (!data || name.find('/') != std::string::npos)
        return response(404, "Not Found", "text/plain; charset=utf-8", "introuvable", req.keep_alive);
    if (name == "index.html")
        return response(200, "OK", "text/html; charset=utf-8", with_bridge(*data), req.keep_alive, true);
    // Types not listed fall back to application/octet-stream.
    std::string_view type = "application/octet-stream";
    if (name.ends_with(".js"))
        type = "text/javascript; charset=utf-8";
    else if (name.ends_with(".css"))
        type = "text/css; charset=utf-8";
    else if (name.ends_with(".png"))
        type = "image/png";
    else if (name.ends_with(".html"))
        type = "text/html; charset=utf-8";
    return response(200, "OK", type, *data, req.keep_alive, true);
}

// Ends the stream's subscriber when the browser closes the connection.
asio::awaitable<void> watch_close(std::shared_ptr<tcp::socket> sock, std::shared_ptr<Subscriber> sub) {
    // Anything the browser sends on the stream is discarded. Any read error, end of stream
    // included, marks the subscriber closed and wakes the writer.
    char scratch[512];
    for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(scratch), use_tuple);
        (void)n;
        if (ec) break;
    }
    sub->closed = true;
    sub->wake.cancel();
}

asio::awaitable<void> serve_events(Server& srv, std::shared_ptr<tcp::socket> sock) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto sub = std::make_shared<Subscriber>(ex);
    // Registered before the headers go out: once the browser sees the stream open, no later
    // event can be missed.
    srv.events.add(sub);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\n\r\n: ouvert\n\n";
    auto [hec, hn] = co_await asio::async_write(*sock, asio::buffer(head), use_tuple);
    (void)hn;
    if (!hec) {
        // watch_close runs on the same strand, so closed and wake are never touched concurrently
        // with this loop.
        asio::co_spawn(ex, watch_close(sock, sub), asio::detached);
        while (!sub->closed) {
            if (sub->queue.empty()) {
                // Woken by publish or watch_close cancelling the timer; the loop then rechecks
                // closed and the queue.
                auto [wec] = co_await sub->wake.async_wait(use_tuple);
                (void)wec;
                continue;
            }
            const std::string message = std::move(sub->queue.front());
            sub->queue.pop_front();
            auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(message), use_tuple);
            (void)n;
            if (ec) break;
        }
    }
    // Removed before the socket closes, so publish stops posting to this subscriber.
    srv.events.remove(sub);
    asio::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
}

asio::awaitable<void> serve_connection(Server& srv, std::shared_ptr<tcp::socket> sock) {
    // One buffer per connection, kept across keep-alive requests so that bytes read ahead are not
    // lost.
    asio::streambuf buf(MAX_HEADER_BYTES + MAX_BODY_BYTES);
    for (;;) {
        std::optional<Request> req = co_await read_request(*sock, buf);
        if (!req) break;
        if (req->method == "GET" && req->path == "/events") {
            // The connection becomes an event stream and never returns to the request loop.
            co_await serve_events(srv, sock);
            co_return;
        }
        std::string out;
        if (req->method == "POST" && req->path == "/invoke") {
            out = co_await invoke(srv, *req);
        } else if (req->method == "GET" || req->method == "HEAD") {
            out = serve_page(*req);
            // HEAD keeps only the head, blank line included; Content-Length still gives the body's
            // size.
            if (req->method == "HEAD") out.resize(out.find("\r\n\r\n") + 4);
        } else {
            out = json_error(405, "Method Not Allowed", "Méthode non prise en charge.", req->keep_alive);
        }
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(out), use_tuple);
        (void)n;
        // A failed write or a request without keep-alive ends the connection.
        if (ec || !req->keep_alive) break;
    }
    asio::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
}

asio::awaitable<void> accept_loop(Server& srv, tcp::acceptor& acceptor, asio::io_context& ioc) {
    for (;;) {
        // Each connection gets a new strand, and its socket is created on it, so that connection's
        // handlers never run at the same time.
        auto strand = asio::make_strand(ioc);
        auto sock = std::make_shared<tcp::socket>(strand);
        auto [ec] = co_await acceptor.async_accept(*sock, use_tuple);
        if (ec) {
            // Aborted means the acceptor was closed; other accept errors are retried.
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(strand, serve_connection(srv, sock), asio::detached);
    }
}

}  // namespace

int run_serve_mode(const Options& o) {
    shell::LineWriter out(stdout);
    const auto print = [&out](const std::string& line) { out.write(line); };
    Broadcaster events;
    shell::HeadlessShell shell(
        {.print = print,
         .on_event = [&events](std::string_view event, const Json& payload) { events.publish(event, payload); },
         .exit = {},
         .pick_folder = o.pick_folder,
         .has_icon = true});
    runtime::Runtime rt = make_runtime();
    App app = make_app(o, shell, rt);
    // Set-up runs before the port is opened, so a failed set-up never leaves a listening server.
    if (!set_up(app)) return 1;

    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    // *o.serve_port holds a value: main calls this mode only when --serve gave a port. The server
    // listens on loopback only.
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), *o.serve_port);
    asio::error_code ec;
    acceptor.open(where.protocol(), ec);
    // reuse_address lets the port be bound again while an earlier connection on it is still
    // closing.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << fmt::format("orvalis-harness : écoute impossible sur 127.0.0.1:{} : {}", *o.serve_port,
                                 ec.message())
                  << std::endl;
        return 1;
    }

    Server srv{app, events};
    asio::co_spawn(ioc, accept_loop(srv, acceptor, ioc), asio::detached);
    Json ready;
    // The ready line is printed only after listen succeeds, so a client reading it can connect at
    // once.
    ready["serve"] = fmt::format("http://127.0.0.1:{}/index.html", *o.serve_port);
    print(to_compact(ready));

    // The end of standard input ends the harness, as in the other mode, so a test that goes away
    // never leaves a server behind.
    std::thread([] {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        (void)std::fflush(nullptr);
        // _Exit runs no destructors or exit handlers, so the flush first pushes out lines already
        // printed.
        std::_Exit(0);
    }).detach();

    std::vector<std::thread> threads;
    // Four threads run the io_context; each connection's strand keeps its own handlers in order.
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    for (auto& t : threads) t.join();
    return 0;
}

}  // namespace orvalis::harness
