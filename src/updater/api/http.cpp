// The HTTP client: one request on one libcurl handle, its answer's body read piece by piece
// through the transfer (curl_reactor.hpp).
#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "updater/api/body_text.hpp"
#include "updater/api/curl_reactor.hpp"
#include "updater/api/http_syntax.hpp"
#include "updater/api/http.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

namespace {

using detail::Transfer;
using detail::Until;

// A header value may not hold a control character (a line break would forge another header).
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return text::is_ascii_control(c) && c != '\t'; });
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

std::optional<std::string> transfer_coding_refusal(std::string_view transfer_encoding) {
    std::string_view rest = transfer_encoding;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view coding = detail::trim_ows(rest.substr(0, comma));
        if (!coding.empty() && !text::iequals_ascii(coding, "chunked"))
            return fmt::format("Réponse refusée : codage de transfert « {} » non pris en charge",
                               text::quoted(text::lossy_utf8(transfer_encoding)));
        if (comma == rest.npos) return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

Result<std::string> trusted_ca_bundle(const std::filesystem::path& system_bundle,
                                      const std::filesystem::path& extra_ca) {
    // Known to be a regular file before it is opened: a FIFO there would block the client's setup.
    auto extra = file::read_small_file(extra_ca);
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
    // No content coding is asked for or undone: a body is counted and kept as it arrives.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Pieces of up to 256 KiB (curl's own are 16 KiB): a large answer takes a few hundred calls
    // into the reader, not thousands.
    set(CURLOPT_BUFFERSIZE, 256L * 1024);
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
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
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
    if (request.url.size() >= 8 && text::iequals_ascii(std::string_view(request.url).substr(0, 8), "https://"))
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
    if (rc != CURLE_OK) co_return fail(std::string(curl_easy_strerror(rc)));
    if (auto started = detail::start(*t); !started) co_return fail(started.error());

    auto head = detail::drive(*t, Until::Head);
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
const std::optional<std::string>& HttpResponse::refusal() const { return t_->refusal; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->length; }
const std::string& HttpResponse::content_type() const { return t_->content_type; }
const HeaderList& HttpResponse::headers() const { return t_->headers; }

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::next_piece() {
    Transfer& t = *t_;
    auto arrival = detail::drive(t, Until::Piece);
    co_await std::move(arrival);
    if (t.piece) {
        std::optional<std::string> p = std::move(t.piece);
        t.piece.reset();
        co_return std::move(p);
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
    auto running = detail::drive(t, Until::End);
    co_await std::move(running);
    t.take = nullptr;
    if (t.error) co_return fail(*t.error);
    co_return Result<void>{};
}

namespace {

// Where the system allows it, the room is given in pages of 2 MiB: a fault for each page of
// 4 KiB costs most of what receiving a large text does.
void advise_huge_pages(char* data, std::size_t size) {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + size) & ~(HUGE_PAGE - 1);
    // Only advice: without it the pages are the usual ones.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string too_long_text(std::size_t max_bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (max_bytes % MIB == 0) return fmt::format("réponse trop longue (plus de {} Mio)", max_bytes / MIB);
    return fmt::format("réponse trop longue (plus de {} octets)", max_bytes);
}

}  // namespace

asio::awaitable<Result<std::string>> HttpResponse::read_text(std::size_t max_bytes) {
    std::string text;
    auto reading = read_text_into(max_bytes, text, nullptr);
    if (auto read = co_await std::move(reading); !read) co_return fail(read.error());
    co_return std::move(text);  // a coroutine copies a named local it returns
}

asio::awaitable<Result<void>> HttpResponse::read_text_into(std::size_t max_bytes, std::string& text,
                                                           std::move_only_function<void(std::string_view)> on_text) {
    if (t_->length && *t_->length > max_bytes) co_return fail(too_long_text(max_bytes));
    // Each piece is decoded as curl hands it over, straight into the text, so that the bound holds
    // on the text too (a charset may make several bytes of text of one byte) and the bytes are
    // never held beside it. The room for the whole bound is asked for at once: the system gives
    // its pages only as they are written, and the text is never copied to grow.
    text.clear();
    text.reserve(max_bytes);
    advise_huge_pages(text.data(), text.capacity());
    detail::BodyDecoder decoder(t_->content_type);
    std::size_t received = 0;
    bool too_long = false;
    auto reading = for_each_piece([&](std::string_view piece) {
        too_long = piece.size() > max_bytes - received || !decoder.feed(piece, text, max_bytes);
        received += piece.size();
        if (!too_long && on_text) on_text(text);
        return !too_long;
    });
    auto read = co_await std::move(reading);
    if (too_long) co_return fail(too_long_text(max_bytes));
    if (!read) co_return fail(read.error());
    if (!decoder.finish(text, max_bytes)) co_return fail(too_long_text(max_bytes));
    if (on_text) on_text(text);
    co_return Result<void>{};
}

}  // namespace orvalis::updater
