// The transfer on libcurl's multi interface, driven by the task that awaits it (curl_reactor.hpp).
#include "updater/api/curl_reactor.hpp"

#include <poll.h>

#include <charconv>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "updater/api/http_syntax.hpp"
#include "util/text.hpp"

namespace orvalis::updater::detail {

namespace {

// Takes the socket off the reactor; a wait still pending ends as cancelled.
void disarm(Watch& w) {
    if (!w.sd.is_open()) return;
    asio::error_code ec;
    w.sd.cancel(ec);
    w.sd.release();
}

}  // namespace

Transfer::~Transfer() {
    // curl closes its sockets here and says so through the socket callback, which still finds
    // the watches.
    if (multi) {
        if (added) curl_multi_remove_handle(multi, client->easy);
        curl_multi_cleanup(multi);
    }
    client.reset();
    for (auto& [fd, w] : watches) disarm(*w);
    watches.clear();
    try {
        timer.cancel();
    } catch (const std::exception&) {
        // Asio's cancel throws when the reactor refuses; the timer goes with the transfer anyway.
    }
    if (header_lines) curl_slist_free_all(header_lines);
}

namespace {

void publish_head(Transfer& t, long status) {
    t.head = true;
    t.status = status;
    t.headers = std::move(t.block);
    for (const auto& [name, value] : t.headers) {
        if (text::iequals_ascii(name, "Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) t.length = n;
        } else if (text::iequals_ascii(name, "Content-Type")) {
            t.content_type = value;
        }
    }
}

size_t on_header(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t.head) return n;  // trailers
    if (line.starts_with("HTTP/")) {
        t.block.clear();
        t.block_location = false;
        t.block_status = 0;
        const auto sp = line.find(' ');
        if (sp != line.npos) {
            std::string_view code = line.substr(sp + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.block_status);
        }
        return n;
    }
    if (line.empty()) {
        // The end of a head: the final one unless informational or a redirect to follow.
        const long s = t.block_status;
        if (s >= 200 && !(s >= 300 && s <= 399 && t.block_location)) publish_head(t, s);
    } else if (const auto colon = line.find(':'); colon != line.npos) {
        std::string name(trim_ows(line.substr(0, colon)));
        std::string value(trim_ows(line.substr(colon + 1)));
        if (text::iequals_ascii(name, "Location")) t.block_location = true;
        if (text::iequals_ascii(name, "Transfer-Encoding")) {
            // libcurl would undo this coding by itself: the answer stops here, before any of its
            // body is taken, and is judged as it stands.
            if (auto refused = transfer_coding_refusal(value)) {
                t.refusal = std::move(refused);
                publish_head(t, t.block_status);
                return 0;  // curl ends the transfer
            }
        }
        t.block.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

size_t on_body(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.head) {
        long status = 0;
        curl_easy_getinfo(t.client->easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head(t, status);
    }
    if (t.take) return (*t.take)(std::string_view(data, n)) ? n : 0;  // 0: curl stops the transfer
    if (t.piece) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.piece.emplace(data, n);
    return n;
}

void forget_socket(Transfer& t, curl_socket_t fd) {
    const auto it = t.watches.find(fd);
    if (it == t.watches.end()) return;
    disarm(*it->second);
    t.watches.erase(it);
}

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& t = *static_cast<Transfer*>(user);
    if (what == CURL_POLL_REMOVE) {
        forget_socket(t, fd);
        return 0;
    }
    auto it = t.watches.find(fd);
    if (it == t.watches.end()) it = t.watches.emplace(fd, std::make_unique<Watch>(t.executor)).first;
    it->second->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Transfer*>(user)->timer_wish = timeout_ms;
    return 0;
}

void complete(Transfer& t, std::optional<CURLcode> rc, std::string_view other = {}) {
    if (t.finished) return;
    t.finished = true;
    if (t.refusal) {
        t.error = t.refusal;
    } else if (!rc) {
        t.error = std::string(other);
    } else if (*rc != CURLE_OK) {
        t.error = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(*rc));
    } else if (!t.head) {
        long status = 0;
        curl_easy_getinfo(t.client->easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head(t, status);
    }
}

constexpr auto TIMER_SLACK = std::chrono::milliseconds(2);

void arm_timer(Transfer& t) {
    t.timer_armed = true;
    t.timer.expires_at(*t.timer_due);  // a wait pending on the earlier expiry ends as cancelled
    t.timer.async_wait([w = t.wakeups, arming = ++t.timer_arming](const asio::error_code& ec) {
        if (ec != asio::error::operation_aborted) w->record({CURL_SOCKET_TIMEOUT, arming, 0});
    });
}

// Takes in what a call into curl changed: the transfer's end, its new timer.
void after_curl(Transfer& t, CURLMcode mc) {
    if (mc != CURLM_OK) complete(t, std::nullopt, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(t.multi, &left))
        if (m->msg == CURLMSG_DONE) complete(t, m->data.result);
    if (const auto wish = std::exchange(t.timer_wish, std::nullopt)) {
        t.run_now = *wish == 0;
        t.timer_due.reset();
        if (*wish > 0) {
            t.timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wish);
            // curl moves its timer to "now" and back around every pause: the reactor's timer is
            // set again only when it would ring too late (ringing early costs one check).
            if (!t.timer_armed || t.timer.expiry() > *t.timer_due + TIMER_SLACK) arm_timer(t);
        }
    }
}

void socket_action(Transfer& t, curl_socket_t fd, int select) {
    int running = 0;
    after_curl(t, curl_multi_socket_action(t.multi, fd, select, &running));
}

// What poll(2) says of a socket, in curl's terms.
int select_bits(short revents) {
    return ((revents & POLLIN) ? CURL_CSELECT_IN : 0) | ((revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
           ((revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
}

// Puts each socket that curl wants to hear of on the reactor, with a wait per direction.
void arm_waits(Transfer& t) {
    for (auto& [fd, wp] : t.watches) {
        Watch& w = *wp;
        if (!w.wanted || w.sd.is_open()) continue;
        asio::error_code ec;
        w.sd.assign(fd, ec);
        if (ec) return complete(t, std::nullopt, ec.message());
        w.arming = t.next_arming++;
        const auto arm = [&, fd = fd](int poll, asio::posix::descriptor_base::wait_type type, int select) {
            if (!(w.wanted & poll)) return;
            w.sd.async_wait(type, [wk = t.wakeups, fd, arming = w.arming, select](const asio::error_code& e) {
                if (e != asio::error::operation_aborted)
                    wk->record({fd, arming, e ? select | CURL_CSELECT_ERR : select});
            });
        };
        arm(CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
        arm(CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
        // The reactor reports only a change that comes after a wait is queued (its registration is
        // edge-triggered): what came in before, since curl last looked, is looked for here.
        const short events = static_cast<short>(((w.wanted & CURL_POLL_IN) ? POLLIN : 0) |
                                                ((w.wanted & CURL_POLL_OUT) ? POLLOUT : 0));
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, 0) == 1 && p.revents != 0) t.wakeups->record({fd, w.arming, select_bits(p.revents)});
    }
}

void on_event(Transfer& t, const Wakeups::Event& e) {
    if (e.fd == CURL_SOCKET_TIMEOUT) {
        if (e.from != t.timer_arming) return;
        t.timer_armed = false;
        if (!t.timer_due) return;  // curl dropped its timer since
        if (*t.timer_due > std::chrono::steady_clock::now() + TIMER_SLACK) {
            arm_timer(t);  // rang early: curl's timer moved later
            return;
        }
        t.timer_due.reset();
        socket_action(t, CURL_SOCKET_TIMEOUT, 0);
        return;
    }
    const auto it = t.watches.find(e.fd);
    // Not a wait of the socket's current registration: one curl has let go of, or an earlier one.
    if (it == t.watches.end() || it->second->arming != e.from) return;
    Watch& w = *it->second;
    const int poll = ((e.select & CURL_CSELECT_IN) ? CURL_POLL_IN : 0) |
                     ((e.select & CURL_CSELECT_OUT) ? CURL_POLL_OUT : 0);
    if (!(w.wanted & poll) && !(e.select & CURL_CSELECT_ERR)) return;
    socket_action(t, e.fd, e.select);
}

// Suspends the task until a wait reports; the wait that does resumes it in place, on its own
// worker thread. (The initiation is a named local and captures no owning pointer: a temporary
// with a destructor inside a co_await expression is destroyed twice by g++ 12.)
auto wakeup(Wakeups* w) {
    auto initiate = [w](auto handler) {
        std::unique_lock l(w->mu);
        if (!w->fired.empty()) {
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        w->resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, std::move(h));
        };
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace

Result<void> start(Transfer& t) {
    CURL* e = t.client->easy;
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));

    // A multi handle of the transfer's own: nothing is shared between requests.
    t.multi = curl_multi_init();
    if (!t.multi) return fail("mémoire insuffisante");
    CURLMcode mc = CURLM_OK;
    const auto mset = [&](CURLMoption opt, auto value) {
        if (mc == CURLM_OK) mc = curl_multi_setopt(t.multi, opt, value);
    };
    mset(CURLMOPT_SOCKETFUNCTION, &on_socket);
    mset(CURLMOPT_SOCKETDATA, &t);
    mset(CURLMOPT_TIMERFUNCTION, &on_timer);
    mset(CURLMOPT_TIMERDATA, &t);
    if (mc != CURLM_OK) return fail(std::string(curl_multi_strerror(mc)));

    // The time limit (the client's) counts from here, the sending.
    mc = curl_multi_add_handle(t.multi, e);
    if (mc != CURLM_OK) return fail(std::string(curl_multi_strerror(mc)));
    t.added = true;
    after_curl(t, CURLM_OK);
    return {};
}

namespace {

bool reached(const Transfer& t, Until until) {
    switch (until) {
        case Until::Head: return t.head;
        case Until::Piece: return t.piece.has_value();
        case Until::End: break;
    }
    return false;
}

}  // namespace

asio::awaitable<void> drive(Transfer& t, Until until) {
    while (!reached(t, until) && !t.finished) {
        if (t.paused && !t.piece) {
            // The held piece is taken: curl hands over what it kept back, here.
            t.paused = false;
            const CURLcode rc = curl_easy_pause(t.client->easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) complete(t, rc);
            after_curl(t, CURLM_OK);
            continue;
        }
        if (t.run_now) {
            t.run_now = false;
            socket_action(t, CURL_SOCKET_TIMEOUT, 0);
            continue;
        }
        arm_waits(t);
        if (t.finished) break;
        t.wakeups->take(t.events);
        if (t.events.empty()) {
            auto waiting = wakeup(t.wakeups.get());
            co_await std::move(waiting);
            t.wakeups->take(t.events);
        }
        // Every socket leaves the reactor before curl is called, and is armed again before the
        // next wait with what curl then wants.
        for (auto& [fd, w] : t.watches) disarm(*w);
        for (const auto& e : t.events) on_event(t, e);
    }
}

}  // namespace orvalis::updater::detail
