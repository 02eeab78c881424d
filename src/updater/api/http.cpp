// The HTTP client on libcurl. A transfer runs curl_easy_perform on the blocking pool; the
// awaiting task is resumed when the answer's head arrives and then takes the body piece by
// piece: the transfer waits until its piece has been taken, so memory stays bounded whatever
// the body's size.
#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "updater/api/update_api.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace orvalis::updater {
namespace detail {

struct Client {
    CURL* easy = nullptr;
    runtime::Runtime* rt = nullptr;
    std::chrono::milliseconds timeout{};
    ~Client() {
        if (easy) curl_easy_cleanup(easy);
    }
};

struct Transfer {
    std::mutex mu;
    std::condition_variable taken;          // the transfer waits here for its piece to be taken
    std::move_only_function<void()> wake;   // resumes the waiting task, when one waits
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeout{};
    std::atomic<bool> abandoned{false};

    // The final answer's head.
    bool head = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    std::string content_type;
    HeaderList headers;

    std::optional<std::string> piece;  // the body piece waiting to be taken
    bool finished = false;
    std::optional<std::string> error;
    bool timed_out = false;

    // The header block being received (the transfer's thread only).
    HeaderList block;
    long block_status = 0;
    bool block_location = false;

    std::shared_ptr<Client> client;
    curl_slist* header_lines = nullptr;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (header_lines) curl_slist_free_all(header_lines);
    }

    // Called with the lock held; the waker is run by the caller once it is released.
    std::move_only_function<void()> take_waker() { return std::exchange(wake, nullptr); }
};

}  // namespace detail

namespace {

using detail::Transfer;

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

void publish_head_locked(Transfer& t, long status) {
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

void run_waker(std::move_only_function<void()> w) {
    if (w) w();
}

size_t on_header(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::move_only_function<void()> w;
    {
        std::lock_guard l(t.mu);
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
            if (s >= 200 && !(s >= 300 && s <= 399 && t.block_location)) {
                publish_head_locked(t, s);
                w = t.take_waker();
            }
        } else if (const auto colon = line.find(':'); colon != line.npos) {
            std::string name(trim_ows(line.substr(0, colon)));
            if (iequals(name, "Location")) t.block_location = true;
            t.block.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
        }
    }
    run_waker(std::move(w));
    return n;
}

size_t on_body(char* data, size_t, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::unique_lock l(t.mu);
    if (!t.head) {
        long status = 0;
        curl_easy_getinfo(t.client->easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head_locked(t, status);
    }
    if (t.abandoned) return 0;
    t.piece.emplace(data, n);
    auto w = t.take_waker();
    l.unlock();
    run_waker(std::move(w));
    l.lock();
    if (!t.taken.wait_until(l, t.deadline, [&] { return !t.piece || t.abandoned; })) {
        t.timed_out = true;
        return 0;
    }
    return t.abandoned ? 0 : n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->abandoned ? 1 : 0;
}

void perform(const std::shared_ptr<Transfer>& tp) {
    Transfer& t = *tp;
    CURL* easy = t.client->easy;
    const CURLcode rc = curl_easy_perform(easy);
    std::move_only_function<void()> w;
    {
        std::lock_guard l(t.mu);
        if (rc != CURLE_OK) {
            if (t.timed_out)
                t.error = fmt::format("délai de {} ms dépassé", t.timeout.count());
            else if (t.errbuf[0] != '\0')
                t.error = std::string(t.errbuf);
            else
                t.error = std::string(curl_easy_strerror(rc));
        } else if (!t.head) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            publish_head_locked(t, status);
        }
        t.finished = true;
        w = t.take_waker();
    }
    run_waker(std::move(w));
    // The handle is dropped on this thread, where it was used.
    std::lock_guard l(t.mu);
    t.client.reset();
}

// Suspends the task until `ready` holds for the transfer; the transfer's thread resumes it.
// (The initiation is a named local and captures no owning pointer: a temporary with a
// destructor inside a co_await expression is destroyed twice by g++ 12.)
template <class Ready>
asio::awaitable<void> wait_for(std::shared_ptr<Transfer> owner, Ready ready) {
    Transfer* t = owner.get();
    for (;;) {
        {
            std::lock_guard l(t->mu);
            if (ready(*t)) co_return;
        }
        auto initiate = [t, &ready](auto handler) {
            auto resume = [h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            };
            std::unique_lock l(t->mu);
            if (ready(*t)) {
                l.unlock();
                resume();
                return;
            }
            t->wake = std::move(resume);
        };
        auto suspended = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            initiate, asio::use_awaitable);
        co_await std::move(suspended);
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
    auto t = std::make_shared<Transfer>();
    t->client = std::move(client.impl);
    t->timeout = t->client->timeout;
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
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, t.get());
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    if (rc != CURLE_OK) co_return fail(std::string(curl_easy_strerror(rc)));

    // The time limit counts from the sending.
    t->deadline = std::chrono::steady_clock::now() + t->timeout;
    runtime::Runtime& rt = *t->client->rt;
    asio::post(rt.blocking_pool(), [t] { perform(t); });

    auto head = wait_for(t, [](const Transfer& x) { return x.head || x.finished; });
    co_await std::move(head);
    {
        std::lock_guard l(t->mu);
        if (!t->head) co_return fail(t->error.value_or("transfert interrompu"));
    }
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

void HttpResponse::abandon() {
    if (!t_) return;
    {
        std::lock_guard l(t_->mu);
        t_->abandoned = true;
        t_->wake = nullptr;
    }
    t_->taken.notify_all();
    t_.reset();
}

long HttpResponse::status() const { return t_->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->length; }
const std::string& HttpResponse::content_type() const { return t_->content_type; }
const HeaderList& HttpResponse::headers() const { return t_->headers; }

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::next_piece() {
    auto t = t_;
    auto arrival = wait_for(t, [](const Transfer& x) { return x.piece.has_value() || x.finished; });
    co_await std::move(arrival);
    std::unique_lock l(t->mu);
    if (t->piece) {
        std::optional<std::string> p = std::move(t->piece);
        t->piece.reset();
        l.unlock();
        t->taken.notify_all();
        co_return p;
    }
    if (t->error) co_return fail(*t->error);
    co_return std::optional<std::string>();
}

asio::awaitable<Result<std::string>> HttpResponse::read_text() {
    std::string bytes;
    for (;;) {
        auto next = next_piece();
        auto piece = co_await std::move(next);
        if (!piece) co_return fail(piece.error());
        if (!*piece) break;
        bytes += **piece;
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
