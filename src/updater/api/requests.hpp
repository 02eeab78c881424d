#pragma once
// The requests to the update server, each on one signed frame: the signature first, then a client
// of its own and the five signed headers in order; and the two rules that turn an answer outside
// 2xx into an error text.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "updater/api/http.hpp"
#include "updater/api/records.hpp"
#include "updater/api/signing.hpp"
#include "util/result.hpp"

namespace orvalis::updater {

inline constexpr const char* ENDPOINT_URL_FORMAT = "{}/?module=controllerUpdateServer/{}";
inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{300'000};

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

// The same texts held, for a request that outlives the caller's own (a report sent in the
// background).
struct OwnedClientParams {
    std::string base_url;
    std::string code_app;
    std::string secret_key;
    std::string token;
    std::string version;

    explicit OwnedClientParams(UpdateClientParams p)
        : base_url(p.base_url), code_app(p.code_app), secret_key(p.secret_key), token(p.token), version(p.version) {}
    UpdateClientParams view() const { return {base_url, code_app, secret_key, token, version}; }
};

// "{base without its trailing slashes}/?module=controllerUpdateServer/{endpoint}".
std::string build_endpoint_url(std::string_view base_url, std::string_view endpoint);

// The five signed headers, in the order they are sent.
HeaderList signed_header_list(const SignedHeaders& h, std::string_view version);

// What a signed request sends besides its signature and the five signed headers.
struct SignedRequest {
    std::string method;         // "GET" or "POST"
    std::string_view endpoint;  // the address's last component (build_endpoint_url)
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
    HeaderList extra_headers;  // sent after the signed ones
    std::optional<std::string> body;
    std::string_view unreachable = "Connexion impossible";  // heads the error when no answer came
};

// The frame of every request to the update server: signature first, then the endpoint's address
// on `p.base_url`, a client of its own and the five signed headers in order. The answer comes
// whatever its status, its body unread; a failure to send is "{unreachable} : {}"; an answer
// refused as it came is its refusal's text.
asio::awaitable<Result<HttpResponse>> send_signed(const ClientEnv& env, UpdateClientParams p, SignedRequest request);

// GET on the endpoint, REQUEST_TIMEOUT. A 2xx answer is returned with its body unread; any other
// status gives server_error_text. Connection failures: "Connexion impossible : {}".
asio::awaitable<Result<HttpResponse>> send_signed_get(const ClientEnv& env, UpdateClientParams p,
                                                      std::string_view endpoint);

asio::awaitable<Result<CheckUpdateResponse>> check_update(const ClientEnv& env, UpdateClientParams p);

// POST of {"detail","status","version"} to `confirm`; a status outside 2xx gives
// status_error_text.
asio::awaitable<Result<void>> confirm_install(const ClientEnv& env, UpdateClientParams p, std::string_view status,
                                              std::string_view detail);

// The schema request: the 2xx answer with its body unread (the errors of send_signed_get
// otherwise). Its reading is the caller's, who keeps only what it uses, as the text arrives, up
// to MAX_DOCUMENT_BYTES, with "Lecture schema : {}" when it cannot be read.
asio::awaitable<Result<HttpResponse>> fetch_schema(const ClientEnv& env, UpdateClientParams p);

// The package request: the 2xx answer with its body unread, for the caller to stream where it
// keeps it (the errors of send_signed_get otherwise).
asio::awaitable<Result<HttpResponse>> fetch_package(const ClientEnv& env, UpdateClientParams p);

// The version's migration script, read whole up to MAX_DOCUMENT_BYTES (even empty); none when the
// server answers 404. Other statuses outside 2xx give status_error_text; a body that cannot be
// read "Lecture migration : {}".
asio::awaitable<Result<std::optional<std::string>>> fetch_migration(const ClientEnv& env, UpdateClientParams p);

// The message rule: "Serveur ({}) : {}" for a JSON object with a string `message`, else
// "Erreur HTTP {} — {}" with the body as received.
std::string server_error_text(long status, std::string_view body);
// The plain rule: always "Erreur HTTP {} — {}".
std::string status_error_text(long status, std::string_view body);

}  // namespace orvalis::updater
