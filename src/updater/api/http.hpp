#pragma once
// The HTTP client of the update server's requests: one request on one client, its answer's head
// awaited, then its body taken piece by piece or read as text up to a bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

inline constexpr long MAX_REDIRECTS = 10;

// What every request needs from the running program: the runtime on whose workers the transfers
// wait for the network, and an extra trusted CA (PEM) added to the system's.
struct ClientEnv {
    runtime::Runtime& rt;
    std::optional<std::filesystem::path> ca_file;
};

// Header fields (name, value), in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct Client;
struct Transfer;
}  // namespace detail

// One HTTP client for one request: total time limit (connection, redirects, head and body),
// certificates and host names verified against the system store (plus the extra CA), proxies
// from the environment, at most MAX_REDIRECTS redirects.
struct HttpClient {
    std::shared_ptr<detail::Client> impl;  // opaque; one transfer uses it
};

// "Init client HTTP : {}" when the client cannot be built.
Result<HttpClient> build_http_client(const ClientEnv& env, std::chrono::milliseconds timeout);

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    HeaderList headers;  // sent in this order, values as they are
    std::optional<std::string> body;
};

// An answer whose head has arrived; its body is read by the caller, piece by piece as the
// client delivers it (only the current piece is held), within the client's time limit. Dropping
// it stops the transfer.
class HttpResponse {
public:
    explicit HttpResponse(std::shared_ptr<detail::Transfer> t);
    HttpResponse(HttpResponse&&) noexcept = default;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    long status() const;
    bool success() const { return status() >= 200 && status() <= 299; }
    // The body's exact length when the answer announced it (Content-Length).
    std::optional<std::uint64_t> content_length() const;
    const std::string& content_type() const;
    // The final answer's headers as received (name, value), in order.
    const HeaderList& headers() const;

    // The next piece of the body; none at its end. An error is the client's description of the
    // failure (the time limit included); after it the body is over.
    asio::awaitable<Result<std::optional<std::string>>> next_piece();

    // The rest of the body, each piece handed to `take` as the client delivers it, in the calling
    // task and without a copy; `take` answers false to stop the transfer. The error is the
    // client's description of a failure (the time limit included) or of the stop.
    asio::awaitable<Result<void>> for_each_piece(std::move_only_function<bool(std::string_view)> take);

    // The rest of the body as text, decoded with the charset of Content-Type (UTF-8 when none is
    // named), malformed sequences replaced. A body or a text longer than `max_bytes` is an error,
    // found from Content-Length before anything is read or as soon as the bytes or their text go
    // past it, so that no more than `max_bytes` of text is ever held (and the bytes only a piece
    // at a time).
    asio::awaitable<Result<std::string>> read_text(std::size_t max_bytes);
    // The same into `text`, `on_text` given the text so far each time it grows, for a reader that
    // keeps pace with the download: the text only grows, within room asked for at once, so that
    // what `on_text` was given stays as it is, where it is, as long as `text` lives.
    asio::awaitable<Result<void>> read_text_into(std::size_t max_bytes, std::string& text,
                                                 std::move_only_function<void(std::string_view)> on_text);

    // Why the answer was refused as it came, before any of its body was taken (a transfer coding
    // other than chunked); its body then cannot be read.
    const std::optional<std::string>& refusal() const;

private:
    void abandon();
    std::shared_ptr<detail::Transfer> t_;
};

// Sends the request and waits for the final answer's head (redirects followed). The error is the
// client's description (no connection, TLS, time limit, a header value that cannot stand in a
// request: then nothing is sent).
asio::awaitable<Result<HttpResponse>> send_request(HttpClient client, HttpRequest request);

// Body bytes as text by the charset named in a Content-Type value (UTF-8 when none or unknown).
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The text of an answer refused for its transfer coding (a header value of Transfer-Encoding
// naming anything but chunked): libcurl would undo gzip or deflate by itself, so that a small
// answer could become any size, past every bound counted on what arrives.
std::optional<std::string> transfer_coding_refusal(std::string_view transfer_encoding);

// The system's CA bundle followed by the extra CA file: what the client trusts when one is given.
Result<std::string> trusted_ca_bundle(const std::filesystem::path& system_bundle,
                                      const std::filesystem::path& extra_ca);

}  // namespace orvalis::updater
