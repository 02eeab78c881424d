// The three requests to the update server, each on the same frame: signature first, then the
// address, a client of its own, the five signed headers in order.
#include "updater/api/update_api.hpp"

namespace orvalis::updater {

asio::awaitable<Result<HttpResponse>> send_signed_get(const ClientEnv& env, std::string url,
                                                      std::string_view code_app,
                                                      std::string_view secret_key,
                                                      std::string_view token,
                                                      std::string_view version) {
    const SignedHeaders signed_headers = sign_request(code_app, secret_key, token);
    auto client = build_http_client(env, REQUEST_TIMEOUT);
    if (!client) co_return fail(client.error());
    auto sending = send_request(std::move(*client),
                                HttpRequest{"GET", std::move(url),
                                            signed_header_list(signed_headers, version), {}});
    auto resp = co_await std::move(sending);
    if (!resp) co_return failf("Connexion impossible : {}", resp.error());
    if (resp->success()) co_return std::move(*resp);
    auto reading = resp->read_text(MAX_ERROR_BODY_BYTES);
    auto body = co_await std::move(reading);
    co_return fail(server_error_text(resp->status(), body.value_or(std::string())));
}

asio::awaitable<Result<CheckUpdateResponse>> check_update(const ClientEnv& env,
                                                          UpdateClientParams p) {
    const SignedHeaders signed_headers = sign_request(p.code_app, p.secret_key, p.token);
    std::string url = build_endpoint_url(p.base_url, "check");
    auto client = build_http_client(env, CHECK_TIMEOUT);
    if (!client) co_return fail(client.error());
    auto sending = send_request(
        std::move(*client),
        HttpRequest{"GET", std::move(url), signed_header_list(signed_headers, p.version), {}});
    auto resp = co_await std::move(sending);
    if (!resp) co_return failf("Connexion au serveur impossible : {}", resp.error());
    // The whole body first, whatever the status.
    auto reading = resp->read_text(MAX_CHECK_ANSWER_BYTES);
    auto body = co_await std::move(reading);
    if (!body) co_return failf("Lecture de la réponse : {}", body.error());
    if (!resp->success()) co_return fail(server_error_text(resp->status(), *body));
    auto parsed = parse_check_update_response(*body);
    if (!parsed) co_return failf("Réponse JSON invalide : {} | reçu : {}", parsed.error(), *body);
    co_return std::move(*parsed);
}

asio::awaitable<Result<void>> confirm_install(const ClientEnv& env, UpdateClientParams p,
                                              std::string_view status, std::string_view detail) {
    const SignedHeaders signed_headers = sign_request(p.code_app, p.secret_key, p.token);
    std::string url = build_endpoint_url(p.base_url, "confirm");
    auto client = build_http_client(env, REQUEST_TIMEOUT);
    if (!client) co_return fail(client.error());
    HeaderList headers = signed_header_list(signed_headers, p.version);
    headers.emplace_back("Content-Type", "application/json");
    auto sending = send_request(std::move(*client),
                                HttpRequest{"POST", std::move(url), std::move(headers),
                                            confirm_body(detail, status, p.version)});
    auto resp = co_await std::move(sending);
    if (!resp) co_return failf("Connexion impossible : {}", resp.error());
    if (resp->success()) co_return Result<void>{};
    auto reading = resp->read_text(MAX_ERROR_BODY_BYTES);
    auto body = co_await std::move(reading);
    co_return fail(status_error_text(resp->status(), body.value_or(std::string())));
}

}  // namespace orvalis::updater
