#pragma once
// The update server's client: signed requests, the answer rules, the records exchanged, and the
// practice's update settings (update_config.json).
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
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvalis::updater {

inline constexpr const char* ENDPOINT_URL_FORMAT = "{}/?module=controllerUpdateServer/{}";
inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{300'000};
inline constexpr long MAX_REDIRECTS = 10;

// The most of a text answer that is read, far above any real one: beyond it the answer is refused
// (the package download is streamed, not held, and has no such bound).
inline constexpr std::size_t MAX_CHECK_ANSWER_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{64} << 20;  // the schema, the migration

// The texts one request takes, borrowed from the caller for the request's duration.
struct UpdateClientParams {
    std::string_view base_url;    // UPDATE_SERVER_URL
    std::string_view code_app;    // sent as X-Code-App and signed
    std::string_view secret_key;  // keys the signature; never sent
    std::string_view token;       // UPDATE_TOKEN, sent as X-Token
    std::string_view version;     // sent as X-Version
};

struct SignedHeaders {
    std::string token;
    std::string code_app;
    std::string timestamp;  // decimal seconds since 1970, "0" before
    std::string signature;  // 64 lower-case hex digits
};

struct CheckUpdateResponse {
    std::string status;
    bool update_available = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> description;
    std::optional<std::string> checksum_zip;
    std::optional<std::uint64_t> package_size_bytes;
    std::optional<bool> has_migration;
};

// What every request needs from the running program besides its texts: the runtime on whose
// workers the transfers wait for the network, and an extra trusted CA (PEM) added to the system's.
struct ClientEnv {
    runtime::Runtime& rt;
    std::optional<std::filesystem::path> ca_file;
};

// --- signing and addresses -------------------------------------------------------------------

SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token);
// The same at a given instant (the clock is the caller's).
SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token,
                           std::chrono::system_clock::time_point now);

// "{base without its trailing slashes}/?module=controllerUpdateServer/{endpoint}".
std::string build_endpoint_url(std::string_view base_url, std::string_view endpoint);

// The five signed headers, in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
HeaderList signed_header_list(const SignedHeaders& h, std::string_view version);

// --- the HTTP client -------------------------------------------------------------------------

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
Result<HttpClient> build_http_client(const ClientEnv& env, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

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

// The most of an answer's body, or of a value from it, that a message quotes; beyond it the
// quote is cut at a character boundary and ends with "…".
inline constexpr std::size_t MAX_QUOTED_BODY_BYTES = 4096;
std::string quoted_body(std::string_view body);

// The text of an answer refused for its transfer coding (a header value of Transfer-Encoding
// naming anything but chunked): libcurl would undo gzip or deflate by itself, so that a small
// answer could become any size, past every bound counted on what arrives.
std::optional<std::string> transfer_coding_refusal(std::string_view transfer_encoding);

// The system's CA bundle followed by the extra CA file: what the client trusts when one is given.
Result<std::string> trusted_ca_bundle(const std::filesystem::path& system_bundle,
                                      const std::filesystem::path& extra_ca);

// --- the requests ----------------------------------------------------------------------------

// What a signed request sends besides its signature and the five signed headers.
struct SignedRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // a complete endpoint address (build_endpoint_url)
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
    HeaderList extra_headers;  // sent after the signed ones
    std::optional<std::string> body;
    std::string_view unreachable = "Connexion impossible";  // heads the error when no answer came
};

// The frame of every request to the update server: signature first, then a client of its own and
// the five signed headers in order. The answer comes whatever its status, its body unread; a
// failure to send is "{unreachable} : {}"; an answer refused as it came is its refusal's text.
asio::awaitable<Result<HttpResponse>> send_signed(const ClientEnv& env, std::string_view code_app,
                                                  std::string_view secret_key, std::string_view token,
                                                  std::string_view version, SignedRequest request);

// GET on a complete endpoint address (build_endpoint_url), REQUEST_TIMEOUT. A 2xx answer is
// returned with its body unread; any other status gives server_error_text. Connection failures:
// "Connexion impossible : {}".
asio::awaitable<Result<HttpResponse>> send_signed_get(const ClientEnv& env, std::string url, std::string_view code_app,
                                                      std::string_view secret_key, std::string_view token,
                                                      std::string_view version);

asio::awaitable<Result<CheckUpdateResponse>> check_update(const ClientEnv& env, UpdateClientParams p);

// POST of {"detail","status","version"} to `confirm`; a status outside 2xx gives
// status_error_text.
asio::awaitable<Result<void>> confirm_install(const ClientEnv& env, UpdateClientParams p, std::string_view status,
                                              std::string_view detail);

// The compact body of confirm_install, keys in alphabetical order.
std::string confirm_body(std::string_view detail, std::string_view status, std::string_view version);

// The message rule: "Serveur ({}) : {}" for a JSON object with a string `message`, else
// "Erreur HTTP {} — {}" with the body as received.
std::string server_error_text(long status, std::string_view body);
// The plain rule: always "Erreur HTTP {} — {}".
std::string status_error_text(long status, std::string_view body);

// The strict reader of a `check` answer: an object (members in any order, unknown ones ignored,
// none twice) or an array of the eight values in order. The error is the reader's description.
Result<CheckUpdateResponse> parse_check_update_response(std::string_view body);
// Compact JSON with all eight members in order, nulls kept.
std::string serialize_check_update_response(const CheckUpdateResponse& r);
Json check_update_response_json(const CheckUpdateResponse& r);

// --- update_config.json ----------------------------------------------------------------------

inline constexpr const char* UPDATE_CONFIG_FILE_NAME = "update_config.json";

struct UpdateConfig {
    std::string secret_key;                 // in clear once loaded; protected on disk
    std::optional<std::string> last_check;  // RFC 3339 local time of the last successful check
};

// `key_dir` is where the per-user protection key of the stored key lives
// (UserFolders::data_dir). None when the file does not exist (updates not configured).
Result<std::optional<UpdateConfig>> load_update_config(const std::filesystem::path& config_dir,
                                                       const Result<std::filesystem::path>& key_dir);
Result<void> save_update_config(const std::filesystem::path& config_dir, const UpdateConfig& cfg,
                                const Result<std::filesystem::path>& key_dir);

// The file's reader and writer, without the protection of the key.
Result<UpdateConfig> parse_update_config(std::string_view text);
std::string format_update_config(const UpdateConfig& cfg);

}  // namespace orvalis::updater
