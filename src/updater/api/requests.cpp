// The requests to the update server, each on the one signed frame (send_signed): signature first,
// then the address, a client of its own, the five signed headers in order.
#include "updater/api/requests.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/json_sax.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

// Every trailing slash is stripped, not just one, before the format adds its own: base "srv//"
// with "check" gives "srv/?module=controllerUpdateServer/check", and an empty base gives a text
// starting at "/?module=".
std::string build_endpoint_url(std::string_view base_url, std::string_view endpoint) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return fmt::format(ENDPOINT_URL_FORMAT, base_url, endpoint);
}

// X-Version comes from the caller's version; the other four come from the record sign_request
// built.
HeaderList signed_header_list(const SignedHeaders& h, std::string_view version) {
    return {{"X-Token", h.token},
            {"X-Code-App", h.code_app},
            {"X-Timestamp", h.timestamp},
            {"X-Signature", h.signature},
            {"X-Version", std::string(version)}};
}

namespace {

// Of a body that is one JSON value, the `message` member of the object it is, when that is a
// string (of a name given twice, the later member). Nothing else of the body is kept.
class MessageReader : public jsonsax::SaxCore {
public:
    static constexpr bool takes_views = true;
    explicit MessageReader(std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS) {}

    bool object = false;  // the value is an object
    std::optional<std::string> message;

    // Only keys of the top-level object (depth 1) count, and each one sets pending_ anew, so a
    // `message` key inside a nested object is never taken.
    bool key(std::string_view k) {
        if (depth() == 1) pending_ = k == "message";
        return true;
    }
    bool string(std::string_view v) {
        // std::exchange clears pending_ as the value is used; for a repeated `message`, the later
        // string replaces the earlier one.
        if (depth() == 1 && std::exchange(pending_, false)) message.emplace(v);
        return true;
    }
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(number_integer_t) { return other(); }
    bool number_unsigned(number_unsigned_t) { return other(); }
    bool number_float(number_float_t, const string_t&) { return other(); }
    bool start_object(std::size_t) { return opened(true); }
    bool end_object() { return closed(); }
    bool start_array(std::size_t) { return opened(false); }
    bool end_array() { return closed(); }

private:
    // A member's value that is not a string.
    bool other() {
        // A non-string value for `message` clears any earlier string, so
        // {"message":"a","message":1} yields no message.
        if (depth() == 1 && std::exchange(pending_, false)) message.reset();
        return true;
    }
    // Records whether the outermost value is an object, treats a container that is `message`'s
    // value like any other non-string value, then descends; the read goes on only while enter()
    // returns true.
    bool opened(bool is_object) {
        if (depth() == 0) object = is_object;
        other();
        return enter();
    }
    bool closed() {
        leave();
        return true;
    }

    bool pending_ = false;  // the member whose value comes next is `message`
};

// None when the body is not valid JSON, when reading throws, or when the top value is not an
// object; an object without a string `message` also gives none.
std::optional<std::string> server_message(std::string_view body) {
    MessageReader reader(body);
    try {
        if (!jsonsax::sax_read(reader) || !reader.object) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.message);
}

}  // namespace

std::string server_error_text(long status, std::string_view body) {
    if (const auto message = server_message(body))
        return fmt::format("Serveur ({}) : {}", status, text::quoted(*message));
    return status_error_text(status, body);
}

std::string status_error_text(long status, std::string_view body) {
    return fmt::format("Erreur HTTP {} \u2014 {}", status, text::quoted(body));
}

namespace {

// The error text of an answer outside 2xx by `rule`, with its body as text: the empty text when it
// cannot be read within MAX_ERROR_BODY_BYTES.
asio::awaitable<std::string> answer_error_text(HttpResponse& resp, std::string (*rule)(long, std::string_view)) {
    // A failed read is not reported: it becomes an empty body, so the status still reaches the
    // caller's error text.
    auto reading = resp.read_text(MAX_ERROR_BODY_BYTES);
    auto body = co_await std::move(reading);
    co_return rule(resp.status(), body.value_or(std::string()));
}

// A document's whole text, up to MAX_DOCUMENT_BYTES; "{reading_step} : {}" when it cannot be read.
asio::awaitable<Result<std::string>> document_text(HttpResponse& resp, std::string_view reading_step) {
    auto reading = resp.read_text(MAX_DOCUMENT_BYTES);
    auto text = co_await std::move(reading);
    // Unlike answer_error_text, a failed read is an error here, headed by reading_step, as in
    // "Lecture migration : {reason}".
    if (!text) co_return failf("{} : {}", reading_step, text.error());
    co_return std::move(*text);
}

}  // namespace

asio::awaitable<Result<HttpResponse>> send_signed(const ClientEnv& env, UpdateClientParams p, SignedRequest request) {
    // The signature is computed first, from the clock at this moment, so its timestamp precedes
    // the client setup and the send.
    const SignedHeaders signed_headers = sign_request(p.code_app, p.secret_key, p.token);
    std::string url = build_endpoint_url(p.base_url, request.endpoint);
    // A new client for each request, built with this request's timeout: CHECK_TIMEOUT for check,
    // otherwise REQUEST_TIMEOUT unless the caller sets another.
    auto client = build_http_client(env, request.timeout);
    if (!client) co_return fail(client.error());
    HeaderList headers = signed_header_list(signed_headers, p.version);
    // Extra headers are moved in after the five signed ones, so the signed headers always lead.
    for (auto& h : request.extra_headers) headers.push_back(std::move(h));
    auto sending = send_request(std::move(*client), HttpRequest{std::move(request.method), std::move(url),
                                                                std::move(headers), std::move(request.body)});
    auto resp = co_await std::move(sending);
    if (!resp) co_return failf("{} : {}", request.unreachable, resp.error());
    // An answer that arrived but was refused becomes an error of only its refusal's text, without
    // the `unreachable` heading.
    if (resp->refusal()) co_return fail(*resp->refusal());
    co_return std::move(*resp);
}

asio::awaitable<Result<HttpResponse>> send_signed_get(const ClientEnv& env, UpdateClientParams p,
                                                      std::string_view endpoint) {
    auto sending = send_signed(env, p, SignedRequest{.method = "GET", .endpoint = endpoint});
    auto resp = co_await std::move(sending);
    if (!resp) co_return fail(resp.error());
    // Outside 2xx, the body is read up to MAX_ERROR_BODY_BYTES so that server_error_text can pick
    // out a JSON `message`.
    if (resp->success()) co_return std::move(*resp);
    auto judging = answer_error_text(*resp, server_error_text);
    auto text = co_await std::move(judging);
    co_return fail(std::move(text));
}

asio::awaitable<Result<CheckUpdateResponse>> check_update(const ClientEnv& env, UpdateClientParams p) {
    auto sending = send_signed(env, p,
                               SignedRequest{.method = "GET",
                                             .endpoint = "check",
                                             .timeout = CHECK_TIMEOUT,
                                             .unreachable = "Connexion au serveur impossible"});
    auto resp = co_await std::move(sending);
    if (!resp) co_return fail(resp.error());
    // The whole body first, whatever the status.
    auto reading = resp->read_text(MAX_CHECK_ANSWER_BYTES);
    auto body = co_await std::move(reading);
    // Since the read comes before the status test, an answer outside 2xx whose body cannot be read
    // reports this reading error, not its status.
    if (!body) co_return failf("Lecture de la réponse : {}", body.error());
    if (!resp->success()) co_return fail(server_error_text(resp->status(), *body));
    auto parsed = parse_check_update_response(*body);
    // The parse error is followed by the whole received body, quoted, so the message shows exactly
    // what the server sent.
    if (!parsed) co_return failf("Réponse JSON invalide : {} | reçu : {}", parsed.error(), text::quoted(*body));
    co_return std::move(*parsed);
}

asio::awaitable<Result<HttpResponse>> fetch_schema(const ClientEnv& env, UpdateClientParams p) {
    auto getting = send_signed_get(env, p, "schema");
    co_return co_await std::move(getting);
}

asio::awaitable<Result<HttpResponse>> fetch_package(const ClientEnv& env, UpdateClientParams p) {
    auto getting = send_signed_get(env, p, "download");
    co_return co_await std::move(getting);
}

asio::awaitable<Result<std::optional<std::string>>> fetch_migration(const ClientEnv& env, UpdateClientParams p) {
    auto sending = send_signed(env, p, SignedRequest{.method = "GET", .endpoint = "migration"});
    auto resp = co_await std::move(sending);
    if (!resp) co_return fail(resp.error());
    // 404 is tested before success and before any read: a version without a migration is a normal
    // outcome, returned as an empty optional with the body left unread.
    if (resp->status() == 404) co_return std::optional<std::string>();
    // A 2xx with an empty body gives a present but empty script, distinct from the none of 404.
    if (resp->success()) {
        auto reading = document_text(*resp, "Lecture migration");
        auto text = co_await std::move(reading);
        if (!text) co_return fail(text.error());
        co_return std::optional<std::string>(std::move(*text));
    }
    // Migration errors use the plain rule, so a JSON `message` in the body is not extracted.
    auto judging = answer_error_text(*resp, status_error_text);
    auto text = co_await std::move(judging);
    co_return fail(std::move(text));
}

asio::awaitable<Result<void>> confirm_install(const ClientEnv& env, UpdateClientParams p, std::string_view status,
                                              std::string_view detail) {
    // The body's version is p.version, the same text sent as X-Version, so the two always agree.
    auto sending = send_signed(env, p,
                               SignedRequest{.method = "POST",
                                             .endpoint = "confirm",
                                             .extra_headers = {{"Content-Type", "application/json"}},
                                             .body = confirm_body(detail, status, p.version)});
    auto resp = co_await std::move(sending);
    if (!resp) co_return fail(resp.error());
    if (resp->success()) co_return Result<void>{};
    auto judging = answer_error_text(*resp, status_error_text);
    auto text = co_await std::move(judging);
    co_return fail(std::move(text));
}

}  // namespace orvalis::updater
