// The update client against the local test update server (HTTP and HTTPS with a throwaway CA).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <curl/curl.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "update_api_server.hpp"
#include "updater/api/http.hpp"
#include "updater/api/records.hpp"
#include "updater/api/requests.hpp"
#include "updater/install/schema_sync.hpp"
#include "util/text.hpp"

using namespace orvalis;
using namespace orvalis::updater;
using nlohmann::json;
using orvalis::testing::run_task;

namespace {

// The server process is started with this token and key, so requests signed with them are recorded
// with auth ok; the key is also searched for in recorded targets, headers and errors to show that
// it never travels itself.
constexpr const char* kToken = "tok-0123456789";
constexpr const char* kKey = "cle-du-cabinet";
constexpr const char* kCode = "CAB001";

// One server process, temporary directory and runtime serve every test of the suite; they are held
// in static pointers, created once in SetUpTestSuite and deleted in TearDownTestSuite.
class UpdateClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps two runs of this binary from sharing a directory.
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("update_api_client_test." + std::to_string(::getpid())));
        server_ = new orvalis::testing::UpdateServerProcess(*dir_, json{{"token", kToken}, {"key", kKey}});
        rt_ = new runtime::Runtime(4, 8);
    }
    static void TearDownTestSuite() {
        // The runtime is deleted before the server, and the directory is removed only after the
        // server object is gone.
        delete rt_;
        delete server_;
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        // Each test starts from an empty request record, with the scripts of all five endpoints
        // set to null, so answers scripted by one test do not reach the next.
        control("POST", "reset", "{}");
        control("POST", "config",
                json{{"endpoints", json{{"check", nullptr},
                                        {"schema", nullptr},
                                        {"download", nullptr},
                                        {"confirm", nullptr},
                                        {"migration", nullptr}}}}
                    .dump());
    }

    ClientEnv env(bool with_ca = true) {
        // with_ca false passes no CA file; control() uses it over plain http, and
        // CertificatesAreVerified uses it to see the server's certificate refused.
        return ClientEnv{*rt_, with_ca ? std::optional(server_->ca_file) : std::nullopt};
    }
    UpdateClientParams params(std::string_view code = kCode, std::string_view key = kKey) {
        // Version 0.1.0 is what the server records as X-Version and what confirm_install puts in
        // its body.
        return UpdateClientParams{server_->https_url, code, key, kToken, "0.1.0"};
    }
    // The parameters of an installation's requests: the version being installed.
    static UpdateClientParams install_params() { return install_params(server_->https_url); }
    // The base URL can be swapped, so the same signed download can go over plain http as well as
    // https.
    static UpdateClientParams install_params(std::string_view base_url) {
        return UpdateClientParams{base_url, kCode, kKey, kToken, "2.0.0"};
    }

    // A plain request to the server's control endpoints.
    json control(const char* method, const char* what, std::string body = {}) {
        // A fresh client for each call: send_request takes the client by move, so it cannot be
        // reused.
        auto client = build_http_client(env(false), std::chrono::seconds(10));
        EXPECT_TRUE(client);
        HttpRequest req{method, server_->http_url + "/_control/" + what, {}, {}};
        // Only POST carries a body; GET goes out with the empty body from the initializer.
        if (std::string_view(method) == "POST") req.body = std::move(body);
        auto resp = run_task(*rt_, send_request(std::move(*client), std::move(req)));
        EXPECT_TRUE(resp) << resp.error();
        // On failure the EXPECT above has already marked the test failed, and a null json lets the
        // caller go on.
        if (!resp) return json();
        auto text = run_task(*rt_, resp->read_text(MAX_DOCUMENT_BYTES));
        EXPECT_TRUE(text) << text.error();
        return text ? json::parse(*text) : json();
    }
    void script(const char* endpoint, json answer) {
        // Only the named endpoint appears in this config; tests script one endpoint after another
        // and rely on the earlier ones staying in place, as the redirect case does with moved.
        control("POST", "config", json{{"endpoints", {{endpoint, std::move(answer)}}}}.dump());
    }
    json requests() { return control("GET", "requests"); }
    // The signed download request, up to the answer's head.
    Result<HttpResponse> download() { return download(server_->https_url); }
    Result<HttpResponse> download(const std::string& base_url) {
        // Goes through fetch_package with install_params, so the request carries version 2.0.0.
        return run_task(*rt_, fetch_package(env(), install_params(base_url)));
    }
    // A body file for the download endpoint: `size` letters from `first` on, `step` apart (mod 26).
    static std::pair<std::filesystem::path, std::string> body_file(const char* name, int size, char first, int step) {
        const auto file = *dir_ / name;
        std::string content;
        for (int i = 0; i < size; ++i) content += static_cast<char>(first + (i * step) % 26);
        // Binary mode writes the bytes as they are, and the temporary stream is flushed and closed
        // at the end of the statement.
        std::ofstream(file, std::ios::binary) << content;
        return {file, content};
    }

    Result<CheckUpdateResponse> check(const ClientEnv& e, const UpdateClientParams& p) {
        return run_task(*rt_, check_update(e, p));
    }

    static std::filesystem::path* dir_;
    static orvalis::testing::UpdateServerProcess* server_;
    static runtime::Runtime* rt_;
};

std::filesystem::path* UpdateClient::dir_ = nullptr;
orvalis::testing::UpdateServerProcess* UpdateClient::server_ = nullptr;
runtime::Runtime* UpdateClient::rt_ = nullptr;

// Headers are recorded as [name, value] pairs in the order received; the names keep that order,
// which the header-order checks depend on.
std::vector<std::string> names_of(const json& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h[0].get<std::string>());
    return out;
}

// How many of this process's sockets an epoll instance (a runtime's reactor) watches.
int sockets_on_reactors() {
    namespace fs = std::filesystem;
    int n = 0;
    std::error_code ec;
    // The error_code overloads keep a descriptor that closes during the walk, such as the
    // iterator's own, from throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        // Only epoll instances are looked into; their fdinfo lists a tfd: entry for each
        // descriptor they watch.
        if (fs::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string word;
        while (info >> word) {
            int fd = -1;
            // The number after tfd: is the watched descriptor in this process; a read that fails
            // just skips the word.
            if (word != "tfd:" || !(info >> fd)) continue;
            // Only sockets count, so timers or event descriptors that a reactor also watches are
            // left out.
            if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string().starts_with("socket:")) ++n;
        }
    }
    return n;
}

// The first header with exactly this name wins; <absent> keeps a missing header apart from one
// sent with an empty value.
std::string header(const json& rec, std::string_view name) {
    for (const auto& h : rec["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<absent>";
}

}  // namespace

TEST_F(UpdateClient, CheckOverHttpsIsSignedAndAnswersTheRecord) {
    // The answer carries an extra ignored field and leaves several out: the serialized record
    // drops the extra one and writes null for the missing ones, in a fixed key order.
    script("check", {{"body",
                      {{"current_version", "1.0.0"},
                       {"status", "ok"},
                       {"update_available", true},
                       {"latest_version", "1.1.0"},
                       {"package_size_bytes", 42},
                       {"ignored", {1, 2}}}}});
    auto r = check(env(), params());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        serialize_check_update_response(*r),
        R"({"status":"ok","update_available":true,"current_version":"1.0.0","latest_version":"1.1.0","description":null,"checksum_zip":null,"package_size_bytes":42,"has_migration":null})");

    const json recs = requests();
    // Exactly one record shows the check was neither retried nor redirected.
    ASSERT_EQ(recs.size(), 1u);
    const json& rec = recs[0];
    EXPECT_EQ(rec["auth"], "ok");  // the server verified token, timestamp and signature
    EXPECT_EQ(rec["scheme"], "https");
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(rec["query"], "module=controllerUpdateServer/check");
    // Only the X- headers are kept, in the order sent, so the list checks both the set and the
    // order of the signing headers.
    std::vector<std::string> ours;
    for (const auto& n : names_of(rec["headers"]))
        if (n.starts_with("X-")) ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Token", "X-Code-App", "X-Timestamp", "X-Signature", "X-Version"}));
    EXPECT_EQ(header(rec, "X-Version"), "0.1.0");
    EXPECT_EQ(header(rec, "X-Code-App"), kCode);
    // The key must appear neither in the target nor in any header value; only what is derived from
    // it is sent.
    EXPECT_EQ(rec["target"].get<std::string>().find(kKey), std::string::npos);
    for (const auto& h : rec["headers"]) EXPECT_EQ(h[1].get<std::string>().find(kKey), std::string::npos);
}

TEST_F(UpdateClient, HeaderValuesAsTheyAre) {
    // An empty code is sent as an empty header; a control character cannot stand in a header,
    // so nothing is sent at all.
    auto empty = check(env(), params(""));
    ASSERT_TRUE(empty) << empty.error();
    auto recs = requests();
    ASSERT_EQ(recs.size(), 1u);
    // An empty code still yields a request whose signature the server accepts.
    EXPECT_EQ(header(recs[0], "X-Code-App"), "");
    EXPECT_EQ(recs[0]["auth"], "ok");

    // Cleared so that the emptiness check below sees only what the refused codes produced.
    control("POST", "reset", "{}");
    // A bare LF, a CRLF followed by a would-be extra header, and a control byte each fail as a
    // connection error, with the key absent from the message.
    for (const char* code : {"CAB\n001", "CAB\r\nX-Evil: 1", "CAB\x01"}) {
        auto r = check(env(), params(code));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Connexion au serveur impossible : ")) << r.error();
        EXPECT_EQ(r.error().find(kKey), std::string::npos);
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateClient, AnswerRulesByEndpoint) {
    const json message = R"({"message":"Version inconnue"})";
    // what names the trace, endpoint picks the call, answer is scripted for it, and expected is
    // the error's leading text. From the rows: check and schema quote a string message as Serveur
    // (status) : message. A non-string message, migration and confirm fall back to Erreur HTTP
    // with the raw body after the dash. An empty 2xx body is a JSON error.
    struct Case {
        const char* what;
        const char* endpoint;
        json answer;
        std::string expected;
    } cases[] = {
        {"check refused",
         "check",
         {{"status", 401}, {"body", message}, {"content_type", "application/json"}},
         "Serveur (401) : Version inconnue"},
        {"check with a number message",
         "check",
         {{"status", 401}, {"body", R"({"message":7})"}, {"content_type", "application/json"}},
         "Erreur HTTP 401 \u2014 {\"message\":7}"},
        {"check 500 without body", "check", {{"status", 500}, {"body", ""}}, "Erreur HTTP 500 \u2014 "},
        {"check 2xx invalid",
         "check",
         {{"status", 200}, {"body", ""}},
         "Réponse JSON invalide : parse error at line 1, column 1: syntax error"},
        {"schema 404",
         "schema",
         {{"status", 404}, {"body", message}, {"content_type", "application/json"}},
         "Serveur (404) : Version inconnue"},
        {"migration 500",
         "migration",
         {{"status", 500}, {"body", message}, {"content_type", "application/json"}},
         "Erreur HTTP 500 \u2014 {\"message\":\"Version inconnue\"}"},
        {"confirm 404",
         "confirm",
         {{"status", 404}, {"body", message}, {"content_type", "application/json"}},
         "Erreur HTTP 404 \u2014 {\"message\":\"Version inconnue\"}"},
        // The redirect is followed and the final answer judged.
        {"check redirected",
         "check",
         {{"redirect", "/ailleurs/?module=controllerUpdateServer/moved"}},
         "Serveur (403) : Déplacé"},
    };
    // The redirect target is scripted first, so the followed check ends on its 403 and its
    // message.
    script("moved", {{"status", 403}, {"body", {{"message", "Déplacé"}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.endpoint, c.answer);
        std::string got;
        // Each endpoint has its own entry point; schema goes through the generic send_signed_get.
        if (std::string_view(c.endpoint) == "check") {
            auto r = check(env(), params());
            ASSERT_FALSE(r);
            got = r.error();
        } else if (std::string_view(c.endpoint) == "migration") {
            auto r = run_task(*rt_, fetch_migration(env(), install_params()));
            ASSERT_FALSE(r);
            got = r.error();
        } else if (std::string_view(c.endpoint) == "confirm") {
            auto r = run_task(*rt_, confirm_install(env(), params(), "ok", "d"));
            ASSERT_FALSE(r);
            got = r.error();
        } else {
            auto r = run_task(*rt_, send_signed_get(env(), install_params(), c.endpoint));
            ASSERT_FALSE(r);
            got = r.error();
        }
        // Only the start is compared, leaving room for text added after it.
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
    const auto recs = requests();
    // The last record is the request made after the redirect: it went to the new path and still
    // passed the signature check.
    EXPECT_EQ(recs.back()["path"], "/ailleurs/");
    EXPECT_EQ(recs.back()["auth"], "ok");
}

TEST_F(UpdateClient, AMigrationIsAbsentOnlyOn404) {
    // A 404 means there is no migration: success holding an empty optional.
    script("migration", {{"status", 404}, {"body", "introuvable"}});
    auto none = run_task(*rt_, fetch_migration(env(), install_params()));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // A 200 with an empty body is a migration with empty text, not an absent one.
    script("migration", {{"status", 200}, {"body", ""}});
    auto empty = run_task(*rt_, fetch_migration(env(), install_params()));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, std::optional<std::string>(""));
}

TEST_F(UpdateClient, CertificatesAreVerified) {
    // Without the test CA the server's certificate is refused.
    auto r = check(env(false), params());
    // The TLS handshake fails before any request line, so the server records nothing.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Connexion au serveur impossible : ")) << r.error();
    EXPECT_TRUE(requests().empty());
    // A CA file that cannot be read: the client cannot be built.
    auto bad = check(ClientEnv{*rt_, std::filesystem::path("/nonexistent/ca.pem")}, params());
    // A CA file that cannot be read is caught while building the client, with its own prefix,
    // before any connection.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Init client HTTP : ")) << bad.error();
}

TEST(TrustedCaBundle, KeepsTheSystemStore) {
    // A directory of its own, since this test has no fixture.
    const auto dir = std::filesystem::temp_directory_path() / ("ca_bundle_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "system.pem") << "SYSTEM";
    std::ofstream(dir / "extra.pem") << "EXTRA\n";
    // A newline is added after a system store that lacks one, so the two files stay separate in
    // the bundle.
    EXPECT_EQ(trusted_ca_bundle(dir / "system.pem", dir / "extra.pem").value(), "SYSTEM\nEXTRA\n");
    // A missing system store is tolerated, and the extra file alone is the bundle.
    EXPECT_EQ(trusted_ca_bundle(dir / "missing.pem", dir / "extra.pem").value(), "EXTRA\n");
    // A missing extra file is a failure.
    EXPECT_FALSE(trusted_ca_bundle(dir / "system.pem", dir / "missing.pem"));
    // A socket in its place: known for what it is before any open.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = (dir / "sock.pem").string();
    // sun_path must hold the path and the terminating zero that the zeroed addr supplies, hence
    // the strict bound.
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    std::copy(at.begin(), at.end(), addr.sun_path);
    // bind creates the socket's node on disk; it stays after close, so the bundle function finds a
    // socket at that path.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    // The whole Result is compared, error text included, with the path being the one bound.
    EXPECT_EQ(
        trusted_ca_bundle(dir / "system.pem", dir / "sock.pem"),
        fail(fmt::format("certificat {} : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)", at)));
    std::filesystem::remove_all(dir);
}

TEST_F(UpdateClient, ConfirmPostsTheCompactBody) {
    // The detail carries non-ASCII text and a colon, which must arrive as they are.
    auto r = run_task(*rt_, confirm_install(env(), params(), "fail", "Téléchargement zip : x"));
    ASSERT_TRUE(r) << r.error();
    const auto recs = requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["method"], "POST");
    EXPECT_EQ(recs[0]["auth"], "ok");
    // Compact JSON with keys in alphabetical order; the version is the one from params.
    EXPECT_EQ(recs[0]["body"], R"({"detail":"Téléchargement zip : x","status":"fail","version":"0.1.0"})");
    const auto names = names_of(recs[0]["headers"]);
    // The signing headers come first, and Content-Type must follow X-Version directly.
    const auto sig = std::find(names.begin(), names.end(), "X-Version");
    ASSERT_NE(sig, names.end());
    EXPECT_EQ(*(sig + 1), "Content-Type");
    EXPECT_EQ(header(recs[0], "Content-Type"), "application/json");
}

TEST_F(UpdateClient, DownloadIsStreamedPieceByPiece) {
    // 300 000 bytes served 8192 at a time; more than one piece is expected, so a body taken whole
    // before the first piece would fail.
    const auto [file, content] = body_file("package.bin", 300'000, 'a', 7);

    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        script("download", {{"body_file", file.string()}, {"chunk_size", 8192}, {"chunked", chunked}});
        auto resp = download();
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status(), 200);
        // A chunked answer has no Content-Length to announce.
        if (chunked)
            EXPECT_FALSE(resp->content_length());
        else
            EXPECT_EQ(resp->content_length(), content.size());
        std::string got;
        size_t pieces = 0;
        // next_piece yields an empty optional at the end of the body, which ends the loop.
        for (;;) {
            auto piece = run_task(*rt_, resp->next_piece());
            ASSERT_TRUE(piece) << piece.error();
            if (!*piece) break;
            ++pieces;
            got += **piece;
        }
        EXPECT_EQ(got, content);
        EXPECT_GT(pieces, 1u);
    }
}

TEST_F(UpdateClient, TimeLimitCoversTheBody) {
    // The head comes at once, the body slowly (16 s in all): the limit still ends the transfer. The
    // limit leaves a loaded machine the time of a TLS handshake.
    script("download", {{"body", std::string(64, 'x')}, {"chunk_size", 8}, {"chunk_delay", 2}});
    // 64 bytes at 8 bytes every 2 s take 16 s; the 5 s limit must end the read, and the 10 s check
    // below shows the read did not wait for the end.
    auto client = build_http_client(env(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto resp = run_task(
        *rt_, send_request(std::move(*client), HttpRequest{"GET",
                                                           build_endpoint_url(server_->https_url, "download"),
                                                           signed_header_list(sign_request(kCode, kKey, kToken), "1"),
                                                           {}}));
    ASSERT_TRUE(resp) << resp.error();
    auto body = run_task(*rt_, resp->read_text(MAX_DOCUMENT_BYTES));
    // The head arrived in time; the body read is what fails.
    EXPECT_FALSE(body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A response dropped before its body is read ends the transfer without waiting for it.
    script("download", {{"body", std::string(64, 'x')}, {"chunk_size", 8}, {"chunk_delay", 2}});
    auto slow = build_http_client(env(), std::chrono::seconds(60));
    ASSERT_TRUE(slow);
    auto dropped = run_task(
        *rt_, send_request(std::move(*slow), HttpRequest{"GET",
                                                         build_endpoint_url(server_->https_url, "download"),
                                                         signed_header_list(sign_request(kCode, kKey, kToken), "1"),
                                                         {}}));
    ASSERT_TRUE(dropped);
    // Assigning over the result destroys the response while its body is still pending.
    dropped = fail("dropped");
}

TEST_F(UpdateClient, TextAnswersAreReadUpToABound) {
    // A body of the bound is read whole; one byte more is refused, announced or not.
    constexpr std::size_t bound = 100'000;
    struct Case {
        std::size_t size;
        bool chunked;
    } cases[] = {{bound, false}, {bound, true}, {bound + 1, false}, {bound + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        // body_repeat abc fills body_size bytes with the pattern, hence the abcabc start.
        script("schema", {{"body_repeat", "abc"}, {"body_size", c.size}, {"chunked", c.chunked}, {"chunk_size", 8192}});
        auto resp = run_task(*rt_, send_signed_get(env(), install_params(), "schema"));
        ASSERT_TRUE(resp) << resp.error();
        auto text = run_task(*rt_, resp->read_text(bound));
        if (c.size == bound) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(text->size(), bound);
            EXPECT_TRUE(text->starts_with("abcabc"));
        } else {
            ASSERT_FALSE(text);
            // The message states the bound passed to read_text.
            EXPECT_EQ(text.error(), "réponse trop longue (plus de 100000 octets)");
        }
    }

    // The check answer: 1 MiB, whatever the status.
    for (const int status : {200, 500}) {
        // One byte over the check's bound fails as a reading error, whether the status is success
        // or error.
        script("check", {{"status", status}, {"body_repeat", "x"}, {"body_size", MAX_CHECK_ANSWER_BYTES + 1}});
        auto r = check(env(), params());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Lecture de la réponse : réponse trop longue (plus de 1 Mio)");
    }
    // An error body beyond its bound is one that cannot be read: the text goes without it.
    const json huge_error = {{"status", 500}, {"body_repeat", "x"}, {"body_size", MAX_ERROR_BODY_BYTES + 1}};
    // An error body past MAX_ERROR_BODY_BYTES leaves nothing after the dash, on schema and on
    // confirm alike.
    script("schema", huge_error);
    auto schema = run_task(*rt_, send_signed_get(env(), install_params(), "schema"));
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error(), "Erreur HTTP 500 \u2014 ");
    script("confirm", huge_error);
    auto confirmed = run_task(*rt_, confirm_install(env(), params(), "fail", "d"));
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error(), "Erreur HTTP 500 \u2014 ");
}

TEST_F(UpdateClient, RedirectsStayOnHttpsAndAreBounded) {
    // Leaving https for plain http would carry the signed headers in clear: refused.
    script("check", {{"redirect", server_->http_url + "/?module=controllerUpdateServer/check"}});
    // The https check redirects to the plain http address.
    auto down = check(env(), params());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("Connexion au serveur impossible : ")) << down.error();
    // Only the first request reached the server: the redirect was not followed.
    EXPECT_EQ(requests().size(), 1u);

    control("POST", "reset", "{}");
    script("check", {{"redirect", "/?module=controllerUpdateServer/loop"}});
    // loop redirects to itself with 307, endlessly.
    script("loop", {{"status", 307}, {"redirect", "/?module=controllerUpdateServer/loop"}});
    auto loop = check(env(), params());
    ASSERT_FALSE(loop);
    EXPECT_TRUE(loop.error().starts_with("Connexion au serveur impossible : ")) << loop.error();
    // The first check plus MAX_REDIRECTS followed redirects reach the server; the next redirect is
    // refused.
    EXPECT_EQ(requests().size(), 1u + MAX_REDIRECTS);
}

TEST_F(UpdateClient, TransfersHoldNoBlockingThread) {
    // A runtime whose only blocking thread stays busy for the whole download: the transfer waits
    // for the network on the workers, so it still completes.
    runtime::Runtime rt(2, 1);
    // The promise holds the blocking task until the download is judged; the shared future is
    // copied into that task.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto busy = std::async(std::launch::async, [&rt, released] {
        // The coroutine lambda takes the runtime and the future as parameters, which are copied
        // into its frame. Captures would live in the lambda object, which dies after the call.
        return run_task(rt, [](runtime::Runtime& r, std::shared_future<void> f) -> asio::awaitable<bool> {
            auto waiting = runtime::run_blocking(r, [f] { f.wait(); });
            auto done = co_await std::move(waiting);
            // has_value tells whether run_blocking completed without error once released.
            co_return done.has_value();
        }(rt, released));
    });

    const auto file = *dir_ / "held.bin";
    // 1 MiB served in 64 KiB chunks: sixteen chunks that must all pass while the blocking thread
    // is held.
    const std::string content(1 << 20, 'p');
    std::ofstream(file, std::ios::binary) << content;
    script("download", {{"body_file", file.string()}, {"chunk_size", 65536}});
    auto download = std::async(std::launch::async, [&] {
        // Parameters again rather than captures, so the env and params live in the coroutine
        // frame.
        return run_task(rt, [](ClientEnv e, UpdateClientParams p) -> asio::awaitable<Result<std::uint64_t>> {
            auto getting = fetch_package(e, p);
            auto resp = co_await std::move(getting);
            if (!resp) co_return fail(resp.error());
            std::uint64_t received = 0;
            auto reading = resp->for_each_piece([&](std::string_view piece) {
                received += piece.size();
                return true;
            });
            auto read = co_await std::move(reading);
            if (!read) co_return fail(read.error());
            co_return received;
        }(ClientEnv{rt, server_->ca_file}, install_params()));
    });
    // At most 20 s is given; the release follows whatever happened, so the busy task ends and
    // busy.get() below cannot hang.
    const bool completed = download.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(completed) << "the download waited for a blocking thread";
    const auto got = download.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, content.size());
    EXPECT_TRUE(busy.get());
}

TEST_F(UpdateClient, ASocketIsOnTheReactorOnlyWhileTheTransferWaits) {
    // A socket left on the reactor would wake it at every packet that comes in while curl reads.
    const auto [file, content] = body_file("watched.bin", 400'000, 'k', 3);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // 400 000 bytes in 100 000-byte chunks with 0.15 s between them leave pauses that the 5 ms
        // sampler can catch.
        script("download", {{"body_file", file.string()}, {"chunk_size", 100'000}, {"chunk_delay", 0.15}});
        std::atomic<bool> running{true};
        std::atomic<int> most_while_waiting{0};
        // Samples from another thread, so the waits between chunks are seen; the callback below
        // samples while a piece is being handled.
        std::thread sampler([&] {
            while (running) {
                most_while_waiting = std::max(most_while_waiting.load(), sockets_on_reactors());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto resp = download(tls ? server_->https_url : server_->http_url);
        ASSERT_TRUE(resp) << resp.error();
        std::size_t received = 0;
        int most_while_reading = 0;
        auto all = run_task(*rt_, resp->for_each_piece([&](std::string_view piece) {
            received += piece.size();
            most_while_reading = std::max(most_while_reading, sockets_on_reactors());
            return true;
        }));
        // The sampler is stopped and joined before the assertions, since destroying a joinable
        // std::thread would terminate the process.
        running = false;
        sampler.join();
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(received, content.size());
        // While a piece is handled, no socket may be on a reactor.
        EXPECT_EQ(most_while_reading, 0);
        EXPECT_GE(most_while_waiting.load(), 1);  // the probe sees the socket between the chunks
    }
}

TEST_F(UpdateClient, PiecesAreTheClientsOwnAndAStopEndsTheTransfer) {
    // 200 000 bytes; the first pass reads them whole, the second stops early.
    const auto [file, content] = body_file("pieces.bin", 200'000, 'A', 11);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        script("download", {{"body_file", file.string()}, {"chunk_size", 65536}, {"chunked", chunked}});
        auto resp = download();
        ASSERT_TRUE(resp) << resp.error();
        std::string got;
        size_t largest = 0;
        auto all = run_task(*rt_, resp->for_each_piece([&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            got += piece;
            return true;
        }));
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(got, content);
        // Pieces are handed over as libcurl delivers them, each at most CURL_MAX_WRITE_SIZE, even
        // with 64 KiB server chunks.
        EXPECT_LE(largest, static_cast<size_t>(CURL_MAX_WRITE_SIZE));

        // Answering false stops the transfer; no further piece comes.
        auto again = download();
        ASSERT_TRUE(again) << again.error();
        size_t pieces = 0;
        // The first call returns true (1 < 2) and the second false (2 < 2), so exactly two pieces
        // are seen and the read fails.
        auto stopped = run_task(*rt_, again->for_each_piece([&](std::string_view) { return ++pieces < 2; }));
        EXPECT_FALSE(stopped);
        EXPECT_EQ(pieces, 2u);
    }
}

// libcurl undoes a gzip or deflate transfer coding by itself, whatever CURLOPT_TRANSFER_ENCODING
// says, and even gzip alone with CURLOPT_HTTP_TRANSFER_DECODING off: 64 KiB on the wire would be
// 64 MiB taken. Such an answer is refused as its head comes, before any of its body is taken.
TEST_F(UpdateClient, TransferCodingsButChunkedAreRefused) {
    // 64 MiB of zero bytes sent in 1 MiB chunks; reading any of it would show in the count.
    const json zeros = {{"body_repeat", std::string(1, '\0')}, {"body_size", 64 << 20}, {"chunk_size", 1 << 20}};
    const auto refusal = [](const std::string& value) {
        return "Réponse refusée : codage de transfert « " + value + " » non pris en charge";
    };
    // Even identity next to chunked is refused; only chunked alone is accepted.
    for (const char* coding : {"gzip, chunked", "gzip", "deflate, chunked", "x-gzip, chunked", "identity, chunked"}) {
        SCOPED_TRACE(coding);
        json answer = zeros;
        answer["transfer_encoding"] = coding;
        script("download", answer);
        // The body is never handed over.
        auto client = build_http_client(env(), std::chrono::seconds(60));
        ASSERT_TRUE(client);
        auto resp = run_task(*rt_, send_request(std::move(*client),
                                                HttpRequest{"GET",
                                                            build_endpoint_url(server_->https_url, "download"),
                                                            signed_header_list(sign_request(kCode, kKey, kToken), "1"),
                                                            {}}));
        ASSERT_TRUE(resp) << resp.error();
        // The refusal is known on the response as soon as its head is in.
        EXPECT_EQ(resp->refusal(), refusal(coding));
        std::size_t taken = 0;
        auto read = run_task(*rt_, resp->for_each_piece([&](std::string_view piece) {
            taken += piece.size();
            return true;
        }));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), refusal(coding));
        // Not one byte reached the callback.
        EXPECT_EQ(taken, 0u);
        // Through the signed frame the refusal is the request's error.
        auto signed_get = download();
        // download() fails with the refusal itself, before any body is read.
        ASSERT_FALSE(signed_get);
        EXPECT_EQ(signed_get.error(), refusal(coding));
    }

    // A coding in a header of its own, before or after chunked: the header that names it is
    // the one quoted.
    for (const auto& [headers, quoted] :
         {std::pair{json::array({"gzip", "chunked"}), "gzip"}, std::pair{json::array({"chunked", "gzip"}), "gzip"},
          std::pair{json::array({"chunked", "chunked", "deflate"}), "deflate"}}) {
        // Each array element is a separate Transfer-Encoding header; the error quotes the header
        // that holds the non-chunked coding, wherever it stands.
        SCOPED_TRACE(headers.dump());
        json answer = zeros;
        answer["transfer_encoding"] = headers;
        script("download", answer);
        auto resp = download();
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error(), refusal(quoted));
    }

    // On every answer: the check, an error status, a redirect on the way, the 404 that tells of
    // no migration.
    json gz = zeros;
    // One gzip answer is reused on the check, on a 500 from confirm and on the 404 that would mean
    // no migration: the refusal comes before any status rule.
    gz["transfer_encoding"] = "gzip, chunked";
    script("check", gz);
    EXPECT_EQ(check(env(), params()).error(), refusal("gzip, chunked"));
    json failing = gz;
    failing["status"] = 500;
    script("confirm", failing);
    EXPECT_EQ(run_task(*rt_, confirm_install(env(), params(), "fail", "d")).error(), refusal("gzip, chunked"));
    json absent = gz;
    absent["status"] = 404;
    script("migration", absent);
    const auto migration = run_task(*rt_, fetch_migration(env(), install_params()));
    ASSERT_FALSE(migration);
    EXPECT_EQ(migration.error(), refusal("gzip, chunked"));
    // A redirect whose own answer carries gzip is refused before it is followed.
    script("check", {{"redirect", "/?module=controllerUpdateServer/check2"},
                     {"body", "moved"},
                     {"transfer_encoding", "gzip, chunked"}});
    script("check2", {{"body", {{"status", "ok"}}}});
    EXPECT_EQ(check(env(), params()).error(), refusal("gzip, chunked"));
    // The last record is still check; check2 was never asked for.
    EXPECT_EQ(requests().back()["endpoint"], "check");  // the redirect was not followed

    // Chunked alone, in any letter case, is read as always.
    for (const char* coding : {"chunked", "Chunked"}) {
        // 300 000 bytes of text with chunked alone, in either letter case.
        json plain = {{"body_repeat", "abc"}, {"body_size", 300'000}, {"transfer_encoding", coding}};
        script("download", plain);
        auto resp = download();
        ASSERT_TRUE(resp) << resp.error();
        auto text = run_task(*rt_, resp->read_text(MAX_DOCUMENT_BYTES));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->size(), 300'000u);
    }
}

// No content coding is asked for, and one that comes is not undone: its bytes are the body.
TEST_F(UpdateClient, ContentCodingsAreNotUndone) {
    for (const char* coding : {"gzip", "deflate"}) {
        SCOPED_TRACE(coding);
        // 8 MiB of zeros with a content coding declared; a total below 64 KiB shows the client
        // kept the coded bytes instead of expanding them.
        script("download", {{"body_repeat", std::string(1, '\0')},
                            {"body_size", 8 << 20},
                            {"content_encoding", coding},
                            {"chunked", true}});
        auto resp = download();
        ASSERT_TRUE(resp) << resp.error();
        std::size_t taken = 0;
        auto read = run_task(*rt_, resp->for_each_piece([&](std::string_view piece) {
            taken += piece.size();
            return true;
        }));
        ASSERT_TRUE(read) << read.error();
        EXPECT_GT(taken, 0u);
        EXPECT_LT(taken, 64u << 10);  // the compressed bytes, as they came
    }
    const json sent = requests().back();
    // The last request asked for no coding: neither Accept-Encoding nor TE was sent.
    EXPECT_EQ(header(sent, "Accept-Encoding"), "<absent>");
    EXPECT_EQ(header(sent, "TE"), "<absent>");
}

// The bound holds on the text after the charset's decoding: a byte may become up to 12 bytes of
// text (TSCII), 3 (a malformed byte, replaced), 1.5 (UTF-16).
TEST_F(UpdateClient, TextBoundsHoldAfterDecoding) {
    constexpr std::size_t bound = 120'000;
    struct Case {
        const char* charset;
        const char* unit;    // the bytes repeated, in hexadecimal
        std::size_t size;    // the unit's bytes
        std::size_t growth;  // text bytes per unit
    } cases[] = {
        {"TSCII", "82", 1, 12},
        {"utf-8", "ff", 1, 3},
        {"utf-16le", "0008", 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        // units is the most that fits: for TSCII, 120000 / 12 = 10000 units give exactly 120000
        // text bytes, and 10001 units give 120012, one unit over.
        const std::size_t units = bound / c.growth;
        for (const std::size_t n : {units, units + 1}) {
            script("schema", {{"body_repeat_hex", c.unit},
                              {"body_size", n * c.size},
                              {"content_type", std::string("text/plain; charset=") + c.charset},
                              {"chunk_size", 1000}});
            auto resp = run_task(*rt_, send_signed_get(env(), install_params(), "schema"));
            ASSERT_TRUE(resp) << resp.error();
            auto text = run_task(*rt_, resp->read_text(bound));
            if (n == units) {
                ASSERT_TRUE(text) << text.error();
                // For utf-16le each unit is 2 body bytes and 3 text bytes, so 40000 units are
                // 80000 bytes on the wire and 120000 of text.
                EXPECT_EQ(text->size(), units * c.growth);
            } else {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error(), "réponse trop longue (plus de 120000 octets)");
            }
        }
    }
    // The check: 1 MiB of text from 100 KiB of TSCII, whatever the status.
    for (const int status : {200, 500}) {
        // (MAX_CHECK_ANSWER_BYTES / 12) + 1 TSCII bytes decode to more than the check's bound.
        script("check", {{"status", status},
                         {"body_repeat_hex", "82"},
                         {"body_size", (MAX_CHECK_ANSWER_BYTES / 12) + 1},
                         {"content_type", "application/json; charset=TSCII"}});
        EXPECT_EQ(check(env(), params()).error(), "Lecture de la réponse : réponse trop longue (plus de 1 Mio)");
    }
}

TEST_F(UpdateClient, TheReceivedTextIsQuotedCut) {
    // An opening brace, then a two-byte sequence repeated up to 200001 bytes: invalid JSON far
    // longer than a quote may be.
    std::string body = "{";
    while (body.size() < 200'000) body += "\xC3\xA9";
    script("check", {{"body", body}});
    auto r = check(env(), params());
    ASSERT_FALSE(r);
    const auto at = r.error().find(" | reçu : ");
    ASSERT_NE(at, std::string::npos) << r.error().substr(0, 300);
    // The received text goes through text::quoted, which is what cuts it.
    EXPECT_EQ(r.error().substr(at + std::string_view(" | reçu : ").size()), text::quoted(body));
    // The whole message stays small, so the quote is bounded whatever the size of the body.
    EXPECT_LT(r.error().size(), 2 * text::QUOTE_MAX_BYTES + 200);
}

// The schema document is read while it arrives, as it would be read whole; a fault of the text or
// of the download is told apart.
TEST_F(UpdateClient, TheSchemaDocumentIsReadAsItArrives) {
    std::string document = R"({"triggers":{"t":{"create_sql":"CREATE TRIGGER t \u00e9"}},"tables":{)";
    // 7919 shares no factor with 20000, so (i * 7919) % 20000 gives each key from 0 to 19999 once,
    // in scrambled order and apart from the i in each create_sql.
    for (int i = 0; i < 20'000; ++i)
        document += fmt::format(
            R"j("p{}":{{"create_sql":"CREATE TABLE p{} (id int)","columns":[{{"Field":"id","Type":"int"}}]}},)j",
            (i * 7919) % 20'000, i);
    // The trailing comma becomes the tables' closing brace; the next line closes the document.
    document.back() = '}';
    document += "}";
    const auto receive = [&](std::size_t bound) {
        auto resp = run_task(*rt_, fetch_schema(env(), install_params()));
        EXPECT_TRUE(resp) << resp.error();
        return run_task(*rt_, install::receive_schema_document(*rt_, *resp, bound));
    };
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        script("schema", {{"body", document}, {"chunked", chunked}, {"chunk_size", 4096}});
        const auto got = receive(MAX_DOCUMENT_BYTES);
        ASSERT_TRUE(got) << got.error();
        // The document read whole is the reference that the streamed reading must match.
        const auto whole = install::read_schema_document(document);
        ASSERT_TRUE(whole) << whole.error();
        ASSERT_EQ(got->table_count(), 20'000u);
        // Every 997th table is compared by name, create_sql and column count.
        for (std::size_t i = 0; i < got->table_count(); i += 997) {
            EXPECT_EQ(got->table_name(i).view(), whole->table_name(i).view());
            EXPECT_EQ(got->table_create_sql(i).view(), whole->table_create_sql(i).view());
            EXPECT_EQ(got->table_columns(i).size(), 1u);
        }
        ASSERT_EQ(got->trigger_count(), 1u);
        EXPECT_EQ(got->trigger_create_sql(0).view(), "CREATE TRIGGER t \u00e9");
    }
    // Half the document and a stray bracket: the streamed error must be the whole reader's, with
    // its prefix.
    const std::string faulty = document.substr(0, document.size() / 2) + "]";
    script("schema", {{"body", faulty}, {"chunk_size", 4096}});
    auto got = receive(MAX_DOCUMENT_BYTES);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "schema.json invalide : " + install::read_schema_document(faulty).error());
    script("schema", {{"body", document}, {"chunked", true}, {"chunk_size", 4096}});
    // A bound below the document's size ends the reading as a download fault, not a fault of the
    // text.
    got = receive(100'000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Lecture schema : réponse trop longue (plus de 100000 octets)");
}
