// The HTTP client on libcurl's multi interface, driven by the task that awaits the transfer: the
// task itself calls curl_multi_socket_action when one of curl's sockets is ready or curl's timer
// is due, and in between waits for them on the runtime's reactor, so a transfer holds no thread
// while it waits and each piece is taken in the task with no hand-off between threads. A piece
// that arrives while the previous one is still held pauses the transfer until that one is taken,
// so memory stays bounded whatever the body's size.
#include <curl/curl.h>
#include <iconv.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "updater/api/update_api.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace orvalis::updater {
namespace detail {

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
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>
        timer;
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

    std::optional<std::string> piece;  // the body piece not yet taken
    bool paused = false;               // curl holds the next one until this one is taken
    std::move_only_function<bool(std::string_view)>* take = nullptr;  // takes each piece as it comes
    bool finished = false;
    std::optional<std::string> error;
};

// Takes the socket off the reactor; a wait still pending ends as cancelled.
void disarm(Watch& w) {
    if (!w.sd.is_open()) return;
    asio::error_code ec;
    w.sd.cancel(ec);
    w.sd.release();
}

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
    timer.cancel();
    if (header_lines) curl_slist_free_all(header_lines);
}

}  // namespace detail

namespace {

using detail::Transfer;
using detail::Wakeups;
using detail::Watch;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void publish_head(Transfer& t, long status) {
    t.head = true;
    t.status = status;
    t.headers = std::move(t.block);
    for (const auto& [name, value] : t.headers) {
        if (iequals(name, "Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) t.length = n;
        } else if (iequals(name, "Content-Type")) {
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
        if (iequals(name, "Location")) t.block_location = true;
        t.block.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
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
    detail::disarm(*it->second);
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
    if (!rc) {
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
                if (e != asio::error::operation_aborted) wk->record({fd, arming, e ? select | CURL_CSELECT_ERR : select});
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
    const int poll = ((e.select & CURL_CSELECT_IN) ? CURL_POLL_IN : 0) | ((e.select & CURL_CSELECT_OUT) ? CURL_POLL_OUT : 0);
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

// Runs the transfer in the calling task until `ready` holds or it has ended.
template <class Ready>
asio::awaitable<void> drive(Transfer& t, Ready ready) {
    while (!ready(t) && !t.finished) {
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
        for (auto& [fd, w] : t.watches) detail::disarm(*w);
        for (const auto& e : t.events) on_event(t, e);
    }
}

// A header value may not hold a control character (a line break would forge another header).
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool valid_header_name(std::string_view n) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != extra.npos;
    });
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> trusted_ca_bundle(const std::filesystem::path& system_bundle,
                                      const std::filesystem::path& extra_ca) {
    auto extra = file::read_all(extra_ca);
    if (!extra) return failf("certificat {} : {}", extra_ca.string(), extra.error());
    // The system's authorities stay trusted next to the extra one.
    std::string bundle = file::read_all(system_bundle).value_or(std::string());
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    bundle += *extra;
    return bundle;
}

Result<HttpClient> build_http_client(const ClientEnv& env, std::chrono::milliseconds timeout) {
    init_curl_once();
    auto c = std::make_shared<detail::Client>();
    c->rt = &env.rt;
    c->timeout = timeout;
    c->easy = curl_easy_init();
    if (!c->easy) return fail("Init client HTTP : initialisation de libcurl impossible");
    CURL* e = c->easy;
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    if (env.ca_file) {
        char* system_bundle = nullptr;
        curl_easy_getinfo(e, CURLINFO_CAINFO, &system_bundle);
        auto bundle = trusted_ca_bundle(system_bundle ? system_bundle : "", *env.ca_file);
        if (!bundle) return failf("Init client HTTP : {}", bundle.error());
        curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (rc != CURLE_OK) return failf("Init client HTTP : {}", curl_easy_strerror(rc));
    return HttpClient{std::move(c)};
}

asio::awaitable<Result<HttpResponse>> send_request(HttpClient client, HttpRequest request) {
    if (!client.impl || !client.impl->easy) co_return fail("client HTTP déjà utilisé");
    auto t = std::make_shared<Transfer>(client.impl->rt->executor());
    t->client = std::move(client.impl);
    CURL* e = t->client->easy;

    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name)) co_return failf("nom d'en-tête invalide : {}", name);
        if (!valid_header_value(value))
            co_return failf("valeur de l'en-tête {} invalide (caractère de contrôle)", name);
        // "Name;" is how libcurl sends a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(t->header_lines, line.c_str());
        if (!next) co_return fail("mémoire insuffisante");
        t->header_lines = next;
    }
    if (request.body) {
        // No "Expect: 100-continue" round trip before the body.
        curl_slist* next = curl_slist_append(t->header_lines, "Expect:");
        if (!next) co_return fail("mémoire insuffisante");
        t->header_lines = next;
    }

    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    // A redirect never leaves https for plain http (the headers would travel in clear).
    if (request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://"))
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (request.method == "POST") {
        t->body = std::move(*request.body);
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        set(CURLOPT_POSTFIELDS, t->body.data());
    } else if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, t->header_lines);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    if (rc != CURLE_OK) co_return fail(std::string(curl_easy_strerror(rc)));

    // A multi handle of the transfer's own: nothing is shared between requests.
    t->multi = curl_multi_init();
    if (!t->multi) co_return fail("mémoire insuffisante");
    CURLMcode mc = CURLM_OK;
    const auto mset = [&](CURLMoption opt, auto value) {
        if (mc == CURLM_OK) mc = curl_multi_setopt(t->multi, opt, value);
    };
    mset(CURLMOPT_SOCKETFUNCTION, &on_socket);
    mset(CURLMOPT_SOCKETDATA, t.get());
    mset(CURLMOPT_TIMERFUNCTION, &on_timer);
    mset(CURLMOPT_TIMERDATA, t.get());
    if (mc != CURLM_OK) co_return fail(std::string(curl_multi_strerror(mc)));

    // The time limit (the client's) counts from here, the sending.
    mc = curl_multi_add_handle(t->multi, e);
    if (mc != CURLM_OK) co_return fail(std::string(curl_multi_strerror(mc)));
    t->added = true;
    after_curl(*t, CURLM_OK);

    auto head = drive(*t, [](const Transfer& x) { return x.head; });
    co_await std::move(head);
    if (!t->head) co_return fail(t->error.value_or("transfert interrompu"));
    co_return HttpResponse(std::move(t));
}

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        abandon();
        t_ = std::move(o.t_);
    }
    return *this;
}

HttpResponse::~HttpResponse() { abandon(); }

// The transfer ends at once, wherever it is.
void HttpResponse::abandon() { t_.reset(); }

long HttpResponse::status() const { return t_->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->length; }
const std::string& HttpResponse::content_type() const { return t_->content_type; }
const HeaderList& HttpResponse::headers() const { return t_->headers; }

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::next_piece() {
    Transfer& t = *t_;
    auto arrival = drive(t, [](const Transfer& x) { return x.piece.has_value(); });
    co_await std::move(arrival);
    if (t.piece) {
        std::optional<std::string> p = std::move(t.piece);
        t.piece.reset();
        co_return p;
    }
    if (t.error) co_return fail(*t.error);
    co_return std::optional<std::string>();
}

asio::awaitable<Result<void>> HttpResponse::for_each_piece(std::move_only_function<bool(std::string_view)> take) {
    Transfer& t = *t_;
    // A piece that came with the head goes first; curl then hands the rest over as it reads it.
    if (t.piece) {
        const std::string first = std::move(*t.piece);
        t.piece.reset();
        if (!take(first)) co_return fail("transfert arrêté");
    }
    t.take = &take;
    auto running = drive(t, [](const Transfer&) { return false; });
    co_await std::move(running);
    t.take = nullptr;
    if (t.error) co_return fail(*t.error);
    co_return Result<void>{};
}

namespace {

std::string too_long_text(std::size_t max_bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (max_bytes % MIB == 0) return fmt::format("réponse trop longue (plus de {} Mio)", max_bytes / MIB);
    return fmt::format("réponse trop longue (plus de {} octets)", max_bytes);
}

}  // namespace

asio::awaitable<Result<std::string>> HttpResponse::read_text(std::size_t max_bytes) {
    if (t_->length && *t_->length > max_bytes) co_return fail(too_long_text(max_bytes));
    // The pieces are kept as they came and joined once at the end: a string grown piece by piece
    // would, at each doubling, briefly hold twice what has been read.
    std::vector<std::string> pieces;
    std::size_t total = 0;
    for (;;) {
        auto next = next_piece();
        auto piece = co_await std::move(next);
        if (!piece) co_return fail(piece.error());
        if (!*piece) break;
        if ((*piece)->size() > max_bytes - total) co_return fail(too_long_text(max_bytes));
        total += (*piece)->size();
        pieces.push_back(std::move(**piece));
    }
    std::string bytes;
    bytes.reserve(total);
    for (auto& p : pieces) {
        bytes += p;
        std::string().swap(p);
    }
    co_return decode_body_text(bytes, t_->content_type);
}

namespace {

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != content_type.npos) {
        std::string_view param = trim_ows(content_type.substr(pos + 1));
        const size_t end = param.find(';');
        param = trim_ows(param.substr(0, end));
        ++pos;
        const auto eq = param.find('=');
        if (eq == param.npos || !iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
        std::string_view v = trim_ows(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string out(v);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    return {};
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    const std::string cs = charset_of(content_type);
    if (cs.empty() || cs == "utf-8" || cs == "utf8") return text::lossy_utf8(bytes);
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(bytes);
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof buf - o_left);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A malformed or truncated sequence: one replacement character, then go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace orvalis::updater
