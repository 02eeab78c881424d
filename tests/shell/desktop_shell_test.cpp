// The desktop shell for real: GTK windows with WebKitGTK web views on the embedded pages, the
// bridge, the tray menu and the folder dialog, under Xvfb. The page's state is read through the
// web view. A test installation's web server may answer on 127.0.0.1:8765 (ORVALIS_SHELL_ROOT,
// set by tests/shell/run); the tests that need it skip without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "main/app.hpp"
#include "main/commands.hpp"
#include "main/dispatch.hpp"
#include "shell/pages.hpp"
#include "platform/process.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_shell_testing.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/origin.hpp"

namespace fs = std::filesystem;
using namespace orvalis;
using shell::gtk::GtkShell;

namespace {

// A guard against a hang, not a measure: every wait below ends as soon as its condition holds.
constexpr auto HANG_GUARD = std::chrono::seconds(60);

bool spin_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Env {
    fs::path tmp;
    std::optional<fs::path> server_root;  // an installation whose web server answers on 8765
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<App> app;
    std::mutex calls_mu;
    std::vector<std::string> calls;  // every command name that reached the program from a page
    // A desktop tray on the session bus: the items that registered with it (sender, path).
    GDBusConnection* bus = nullptr;
    bool watcher_owned = false;
    std::vector<std::pair<std::string, std::string>> tray_items;
};
Env* env = nullptr;

std::vector<std::string> calls_seen() {
    std::lock_guard l(env->calls_mu);
    return env->calls;
}

// The StatusNotifierWatcher of a desktop's tray, as a desktop with a tray host has it.
constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

void watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
                  GDBusMethodInvocation* inv, gpointer) {
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item names itself by its object path (its bus name is the sender) or by a bus name.
        std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
        env->tray_items.emplace_back(sender, path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                           gpointer) {
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& [sender, path] : env->tray_items) g_variant_builder_add(&b, "s", (sender + path).c_str());
    return g_variant_builder_end(&b);
}

void start_tray_watcher() {
    env->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!env->bus) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable{watcher_call, watcher_property, nullptr, {}};
    g_dbus_connection_register_object(env->bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(
        env->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) { env->watcher_owned = true; }, nullptr, nullptr, nullptr);
    spin_until([] { return env->watcher_owned; });
}

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        env = new Env;
        char pattern[] = "/tmp/orvalis-shell-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        env->tmp = pattern;
        if (const char* root = std::getenv("ORVALIS_SHELL_ROOT"); root && *root) env->server_root = fs::path(root);

        shell::gtk::Handlers h;
        h.close_requested = [](std::string_view label) {
            on_window_event(*env->app, label, WindowEvent::CloseRequested);
        };
        h.menu_chosen = [](std::string_view id) { on_tray_menu_event(*env->app, id); };
        h.tray_icon = [](const shell::TrayIconEvent& ev) { on_tray_icon_event(*env->app, ev); };
        h.invoke = [](const std::string& name, Json args, shell::gtk::InvokeReply reply) {
            {
                std::lock_guard l(env->calls_mu);
                env->calls.push_back(name);
            }
            // The transport's own check: values go back as they came, whatever their shape.
            if (name == "test_echo") {
                std::thread([args, reply] { reply(to_compact(args)); }).detach();
                return;
            }
            if (name == "test_drop") return;  // a call its taker lets go of, unanswered
            if (name == "test_fail") {
                reply(fail(args.value("text", std::string())));
                return;
            }
            auto shared = std::make_shared<shell::gtk::InvokeReply>(std::move(reply));
            if (!dispatch_command(*env->app, name, std::move(args),
                                  [shared](Result<std::string> r) { (*shared)(std::move(r)); }))
                (*shared)(fail(command_not_found_text(name)));
        };
        auto icon = pages::find("icon.png");
        ASSERT_TRUE(icon);
        auto created = GtkShell::create({std::move(h), *icon, env->tmp / "webview"});
        ASSERT_TRUE(created) << created.error();
        env->shell = std::move(*created);
        env->rt = std::make_unique<runtime::Runtime>(4, 8);

        platform::UserFolders folders;
        folders.config_dir = env->tmp / "config";
        folders.documents = env->tmp / "documents";
        folders.temp = env->tmp;
        folders.data_dir = env->tmp / "data";
        const fs::path root = env->server_root ? *env->server_root : env->tmp / "no-installation";
        env->app = std::make_unique<App>(App{*env->shell, *env->rt, platform::make_installation(root),
                                             std::move(folders), UpdateSettings{"http://127.0.0.1:9", "", {}},
                                             std::string("127.0.0.1")});
        start_tray_watcher();
        auto r = env->shell->create_window({"main", "index.html", PRODUCT_NAME, 1100, 720});
        ASSERT_TRUE(r) << r.error();
        auto s = setup_app(*env->app);
        ASSERT_TRUE(s) << s.error();
    }
    void TearDown() override {
        // The shell's windows go with the process; the runtime's tasks are abandoned as at exit.
        std::error_code ec;
        fs::remove_all(env->tmp, ec);
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

WebKitWebView* view(std::string_view label) { return shell::gtk::ShellTestAccess::web_view(*env->shell, label); }

std::string current_uri(std::string_view label) {
    const char* u = webkit_web_view_get_uri(view(label));
    return u ? u : "";
}

bool loaded(std::string_view label) { return !webkit_web_view_is_loading(view(label)); }

// Runs `body` (an async function body) in the page's own script world and answers
// {"ok": value} or {"err": text} as the page saw it.
Json page_eval(std::string_view label, const std::string& body, const char* world = nullptr) {
    const std::string wrapped = "try { const __v = await (async () => {" + body +
                                "})(); return JSON.stringify({ok: __v === undefined ? '<undefined>' : __v}); }"
                                " catch (e) { return JSON.stringify({err: String(e)}); }";
    struct Out {
        bool done = false;
        std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view(label), wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            shell::gtk::GErrorOwner err;
            const shell::gtk::GObjectRef<JSCValue> v(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
            if (v) {
                const shell::gtk::GChars s(jsc_value_to_string(v.get()));
                o->text = s.get();
            } else {
                Json e;
                e["script_error"] = shell::gtk::error_message(err, "?");
                o->text = e.dump();
            }
            o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; })) << "script did not answer: " << body;
    return Json::parse(out.text, nullptr, false);
}

Json page_value(std::string_view label, const std::string& body) {
    Json r = page_eval(label, body);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << " for " << body;
    return r.contains("ok") ? r["ok"] : Json();
}

bool wait_for_page(std::string_view label, const std::function<bool(const std::string&)>& uri_ok) {
    return spin_until([&] { return view(label) && loaded(label) && uri_ok(current_uri(label)); });
}

// A window labelled `label` on one of the program's pages, made for these tests when absent.
void ensure_page_window(std::string_view label, const std::string& page) {
    if (!env->shell->has_window(label)) {
        auto r = env->shell->create_window({std::string(label), page, "test", 800, 600});
        ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(wait_for_page(label, [](const std::string& u) { return u.rfind("orvalis://localhost/", 0) == 0; }));
    // The bridge is in place once the page's script world has taken the message port.
    ASSERT_TRUE(spin_until([&] { return page_value(label, "return typeof window.orvalis;") == "object"; }));
}

GtkMenuItem* tray_item(const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell::gtk::ShellTestAccess::tray_menu(*env->shell)));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_ITEM(c->data) && !GTK_IS_SEPARATOR_MENU_ITEM(c->data) &&
            label == gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)))
            found = GTK_MENU_ITEM(c->data);
    g_list_free(children);
    return found;
}

bool visible(std::string_view label) {
    return gtk_widget_get_visible(GTK_WIDGET(shell::gtk::ShellTestAccess::window(*env->shell, label)));
}

// Why a test that needs the practice application's web server on 127.0.0.1:8765 (tests/shell/run
// starts one) cannot run, if it cannot.
std::optional<std::string> without_practice_server() {
    if (env->server_root) {
        auto r = platform::run_process(
            {"/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "5", "http://127.0.0.1:8765/"}, {}, {}});
        if (r && r->status.success()) return std::nullopt;
    }
    return "no web server answers on 127.0.0.1:8765 (run through tests/shell/run)";
}

}  // namespace

// ---- The bridge: window.orvalis in the program's own pages ----

TEST(Bridge, InvokeAnswersTheCommandsValueOrItsErrorText) {
    ensure_page_window("bridge", "index.html?mode=admin");
    // Values come back parsed, in every shape, unicode and mark-up intact.
    EXPECT_EQ(page_value("bridge",
                         "return await window.orvalis.invoke('test_echo', {a: [1, 'é', null, {b: true}], "
                         "t: '</script>\\u2028\"'});"),
              Json::parse(R"({"a":[1,"é",null,{"b":true}],"t":"</script>\u2028\""})"));
    EXPECT_EQ(page_value("bridge", "return await window.orvalis.invoke('test_echo');"), Json::object());
    // Errors reject with the error text itself, a string.
    EXPECT_EQ(page_eval("bridge", "return await window.orvalis.invoke('test_fail', {text: 'Échec : « x »'});"),
              Json::parse(R"({"err":"Échec : « x »"})"));
    EXPECT_EQ(page_value("bridge",
                         "try { await window.orvalis.invoke('test_fail', {text: 'x'}); } "
                         "catch (e) { return typeof e; }"),
              "string");
    // A call let go of unanswered still ends, with an error, rather than hanging the page.
    EXPECT_EQ(page_eval("bridge", "return await window.orvalis.invoke('test_drop');"),
              Json::parse(R"({"err":"Appel abandonné sans réponse."})"));
    // The program's real table: a command's null, a name that is not taken, a bad argument.
    EXPECT_EQ(page_value("bridge", "return await window.orvalis.invoke('ouvrir_fenetre_principale');"), nullptr);
    EXPECT_EQ(page_eval("bridge", "return await window.orvalis.invoke('pas_une_commande', {});")["err"],
              command_not_found_text("pas_une_commande"));
    EXPECT_EQ(page_eval("bridge", "return await window.orvalis.invoke('restaurer_bdd', {});")["err"],
              commands::argument_error_text("fichier", "restaurer_bdd"));
    // Calls made together are each answered with their own value.
    EXPECT_EQ(page_value("bridge",
                         "return await Promise.all([1, 2, 3, 4, 5].map((n) => "
                         "window.orvalis.invoke('test_echo', {n}).then((r) => r.n)));"),
              Json::parse("[1,2,3,4,5]"));
}

TEST(Bridge, ListenDeliversEachEventToItsSubscribersUntilTheyEnd) {
    ensure_page_window("bridge", "index.html?mode=admin");
    page_value("bridge",
               "window.__seen = []; window.__other = [];"
               "window.__stop = await window.orvalis.listen('update-progress', (e) => window.__seen.push(e));"
               "await window.orvalis.listen('autre', (e) => window.__other.push(e)); return typeof window.__stop;");
    Json payload = Json::parse(R"({"step":"download","label":"Téléchargement…","percent":42,"detail":null})");
    std::thread([&] { env->shell->emit("update-progress", payload); }).join();  // from a worker, as the installer does
    ASSERT_TRUE(spin_until([] { return page_value("bridge", "return window.__seen.length;") == 1; }));
    Json expected;
    expected["event"] = "update-progress";
    expected["payload"] = payload;
    EXPECT_EQ(page_value("bridge", "return window.__seen[0];"), expected);
    EXPECT_EQ(page_value("bridge", "return window.__other.length;"), 0);

    // After the end of the subscription nothing more arrives, while others still get theirs
    // (events reach the page in the order sent).
    page_value("bridge", "window.__stop(); return null;");
    env->shell->emit("update-progress", Json(1));
    env->shell->emit("autre", Json("fin"));
    ASSERT_TRUE(spin_until([] { return page_value("bridge", "return window.__other.length;") == 1; }));
    EXPECT_EQ(page_value("bridge", "return window.__seen.length;"), 1);
}

TEST(Bridge, EventsReachEveryProgramPage) {
    ensure_page_window("bridge", "index.html?mode=admin");
    ensure_page_window("bridge2", "index.html");
    for (const char* w : {"bridge", "bridge2"})
        page_value(
            w,
            "window.__all = []; await window.orvalis.listen('tous', (e) => window.__all.push(e.payload)); return 0;");
    env->shell->emit("tous", Json("à tous"));
    for (const char* w : {"bridge", "bridge2"})
        ASSERT_TRUE(spin_until([&] { return page_value(w, "return window.__all;") == Json::parse(R"(["à tous"])"); }))
            << w;
}

TEST(Bridge, PagesAreServedWithTheirAddressAndAStrictPolicy) {
    ensure_page_window("bridge", "index.html?mode=admin");
    EXPECT_EQ(page_value("bridge", "return location.search;"), "?mode=admin");
    EXPECT_EQ(page_value("bridge", "return new URLSearchParams(location.search).get('mode');"), "admin");
    // The page's own files are taken, asked for as the pages ask (in their origin): their types
    // pass the nosniff check.
    EXPECT_EQ(page_value(
                  "bridge",
                  "return await new Promise((ok) => { const l = document.createElement('link');"
                  "l.rel = 'stylesheet'; l.crossOrigin = 'anonymous'; l.href = 'style.css?encore';"
                  "l.onload = () => ok('chargée'); l.onerror = () => ok('refusée'); document.head.appendChild(l); });"),
              "chargée");
    // Inline script is refused by the pages' policy; the bridge object cannot be replaced.
    EXPECT_EQ(page_value("bridge",
                         "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                         "document.head.appendChild(s); return typeof window.__inline;"),
              "undefined");
    EXPECT_EQ(page_value("bridge",
                         "try { window.orvalis = {}; } catch (_) {} "
                         "try { window.orvalis.invoke = null; } catch (_) {} return typeof window.orvalis.invoke;"),
              "function");
    EXPECT_EQ(page_value("bridge",
                         "return await new Promise((ok) => { const x = new XMLHttpRequest();"
                         "try { x.open('GET', 'main.js'); x.onload = () => ok('readable');"
                         "x.onerror = () => ok('refused'); x.send(); } catch (e) { ok('refused'); } });"),
              "refused");  // connect-src 'none': the page reads nothing, not even its own files
}

TEST(Bridge, WebPagesRunInTheSandboxedWebProcess) {
    ensure_page_window("bridge", "index.html?mode=admin");
    // The web processes are this process's descendants (through the sandbox's launcher); each one
    // sees a file system of its own.
    const auto parent_of = [](const std::string& pid) -> std::string {
        std::ifstream st("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return "";
        std::istringstream rest(text.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        return ppid;
    };
    const std::string self = std::to_string(getpid());
    const auto mount_ns = [](const std::string& pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
    };
    int web_processes = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        bool ours = false;
        for (std::string p = parent_of(pid); !p.empty() && p != "0" && p != "1"; p = parent_of(p))
            if (p == self) ours = true;
        if (!ours) continue;
        ++web_processes;
        EXPECT_NE(mount_ns(pid), mount_ns(self)) << "web process " << pid << " shares the program's file system";
    }
    EXPECT_GT(web_processes, 0);
}

// ---- Pages from elsewhere never reach the program ----

namespace {

constexpr const char* PRACTICE = "http://127.0.0.1:8765/";
const std::string MAIN_PAGE = "orvalis://localhost/index.html";
const std::string ADMIN_PAGE = "orvalis://localhost/index.html?mode=admin";

bool on_practice(const std::string& u) { return u.rfind(PRACTICE, 0) == 0; }

// The main window on the practice application, where its own page sends it on a server machine.
bool main_on_practice_application() { return wait_for_page("main", on_practice); }

// The documents a window shows, in order, while the log lives.
class ShownPages {
public:
    explicit ShownPages(std::string_view label) : view_(view(label)) {
        id_ = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                                   if (e != WEBKIT_LOAD_COMMITTED) return;
                                   const char* u = webkit_web_view_get_uri(v);
                                   static_cast<std::vector<std::string>*>(d)->push_back(u ? u : "");
                               }),
                               &uris_);
    }
    ~ShownPages() { g_signal_handler_disconnect(view_, id_); }
    ShownPages(const ShownPages&) = delete;
    ShownPages& operator=(const ShownPages&) = delete;
    const std::vector<std::string>& uris() const { return uris_; }

private:
    WebKitWebView* view_;
    gulong id_ = 0;
    std::vector<std::string> uris_;
};

// Every navigation the web views ask the shell about, before the shell decides (its decision is
// made within the same emission).
std::vector<std::pair<WebKitWebView*, std::string>> asked;

gboolean record_navigation(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
    if (n < 3 || g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    asked.emplace_back(WEBKIT_WEB_VIEW(g_value_get_object(&params[0])), u ? u : "");
    return TRUE;
}

void watch_navigations() {
    static const bool hooked = [] {
        g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, record_navigation,
                                   nullptr, nullptr);
        return true;
    }();
    (void)hooked;
}

// Whether the shell has been asked about a navigation of `label`'s view to `uri`; the decision
// is taken once the emission that asked has ended.
bool navigation_decided(std::string_view label, const std::string& uri) {
    WebKitWebView* v = view(label);
    const bool seen = spin_until([&] {
        return std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.first == v && a.second == uri; });
    });
    g_main_context_iteration(nullptr, FALSE);
    return seen;
}

// What the page scheme gives a script of the page shown: "lue" or "refusée", by every way a page
// reads a file.
std::string read_from_page(std::string_view label, const std::string& file) {
    const std::string address = "orvalis://localhost/" + file;
    Json r = page_value(label,
                        "const a = '" + address +
                            "'; const out = [];"
                            "try { const x = new XMLHttpRequest(); x.open('GET', a, false); x.send();"
                            "  out.push(x.status === 200 || x.responseText.length ? 'lue' : 'refusée'); }"
                            "catch (_) { out.push('refusée'); }"
                            "out.push(await fetch(a).then((r) => r.text()).then(() => 'lue', () => 'refusée'));"
                            "out.push(await new Promise((ok) => { const x = new XMLHttpRequest(); x.open('GET', a);"
                            "  x.onload = () => ok('lue'); x.onerror = () => ok('refusée'); x.send(); }));"
                            "return out;");
    for (const auto& v : r)
        if (v != "refusée") return "lue";
    return "refusée";
}

}  // namespace

TEST(Origins, AFrameFromAnotherOriginIsNotLoadedInsideTheProgramsPages) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ensure_page_window("bridge", "index.html?mode=admin");
    // A frame of the practice application stays empty: had it loaded, its document would be
    // another origin's and unreadable from here.
    EXPECT_EQ(
        page_value(
            "bridge",
            "const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:8765/';"
            "document.body.appendChild(f);"
            "await new Promise((ok) => { f.onload = ok; document.addEventListener('securitypolicyviolation', ok); });"
            "try { return f.contentWindow.location.href; } catch (e) { return 'loaded: ' + e; }"),
        "about:blank");
}

TEST(Origins, ThePracticeApplicationHasNoBridgeAndCannotReachTheHandler) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    EXPECT_EQ(page_value("main", "return typeof window.orvalis;"), "undefined");
    EXPECT_EQ(page_value("main",
                         "return typeof (window.webkit && window.webkit.messageHandlers && "
                         "window.webkit.messageHandlers.orvalis);"),
              "undefined");
    const auto before = calls_seen();
    // Every way in that the program's pages use: the handler by name, and the bridge's handshake
    // with a call behind it.
    page_value(
        "main",
        "try { window.webkit.messageHandlers.orvalis.postMessage(JSON.stringify({name: 'arreter_serveur', args: {}})); } catch (_) {}"
        "const ch = new MessageChannel(); window.postMessage('orvalis-bridge', '*', [ch.port2]);"
        "ch.port1.postMessage({id: 1, call: JSON.stringify({name: 'arreter_serveur', args: {}})});"
        "await new Promise((ok) => setTimeout(ok, 200)); return null;");
    // Last: a message that did reach the handler from this page (here put there from the bridge's
    // own world, which no page can enter) is refused unseen. It comes after everything the page
    // sent before it, over the same channel.
    EXPECT_EQ(page_eval("main",
                        "return await window.webkit.messageHandlers.orvalis.postMessage("
                        "JSON.stringify({name: 'arreter_serveur', args: {}}));",
                        "orvalis"),
              Json::parse(R"({"ok":"{\"err\":\"Appel refusé : cette page n'a pas accès au programme.\"}"})"));
    auto after = calls_seen();
    ASSERT_GE(after.size(), before.size());
    after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
    EXPECT_EQ(std::count(after.begin(), after.end(), "arreter_serveur"), 0);
}

TEST(Origins, NoPageFromElsewhereSendsTheMainWindowToTheProgramsPages) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    watch_navigations();
    ShownPages shown("main");
    const auto count = [](const std::vector<std::string>& calls, const char* name) {
        return std::count(calls.begin(), calls.end(), name);
    };
    const auto admin_start_ups = count(calls_seen(), "verifier_port_conf");
    struct Way {
        const char* name;
        std::string script;  // the practice page's own
    };
    const auto link = [](const std::string& to) {
        return "const a = document.createElement('a'); a.href = '" + to + "'; document.body.append(a); a.click();";
    };
    const std::vector<Way> ways = {
        {"script", "location.href = '" + ADMIN_PAGE + "';"},
        {"script, main page", "location.replace('" + MAIN_PAGE + "');"},
        {"link", link(ADMIN_PAGE)},
        {"link to a file of the pages", link("orvalis://localhost/main.js")},
        {"link to another host of the scheme", link("orvalis://autre/index.html?mode=admin")},
        {"form", "const f = document.createElement('form'); f.method = 'get'; f.action = '" + MAIN_PAGE +
                     "'; const i = document.createElement('input'); i.name = 'mode'; i.value = 'admin'; f.append(i);"
                     "document.body.append(f); f.submit();"},
        {"form, post", "const f = document.createElement('form'); f.method = 'post'; f.action = '" + ADMIN_PAGE +
                           "'; const i = document.createElement('input'); i.name = 'x'; i.value = '1'; f.append(i);"
                           "document.body.append(f); f.submit();"},
        {"meta refresh", "location.href = '/rafraichir.html';"},
        {"frame", "location.href = '/frame.html';"},
        {"redirect", "location.href = '/vers-admin';"},
        {"redirect, main page", "location.href = '/vers-accueil';"},
        // Nor to anything but the web, where the engine's bare error page would be a dead end.
        {"redirect to another scheme", "location.href = '/vers-inconnu';"},
        {"redirect to a data address", "location.href = '/vers-donnees';"},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        page_value("main", "setTimeout(() => { " + w.script + " }, 0); return null;");
        // Refused; the window shows the program's own page in its place, without the bridge.
        ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return u == shell::gtk::REFUSAL_PAGE; }))
            << current_uri("main");
        EXPECT_EQ(page_value("main", "return document.querySelector('h2').textContent;"), "Page refusée");
        EXPECT_EQ(page_value("main", "return document.querySelector('p').textContent;"),
                  "La page précédente a demandé une adresse que cette fenêtre n'affiche pas. "
                  "Cette navigation a été refusée.");
        EXPECT_EQ(page_value("main", "return typeof window.orvalis;"), "undefined");
        // Its one link is the way on: the main page, which goes back to the practice application.
        EXPECT_EQ(page_value("main", "const a = document.getElementById('retour'); return [a.textContent, a.href];"),
                  Json::array({"Revenir à Orvalis Manager", MAIN_PAGE}));
        page_value("main", "setTimeout(() => document.getElementById('retour').click(), 0); return null;");
        ASSERT_TRUE(spin_until([&] { return !shown.uris().empty() && shown.uris().back() == MAIN_PAGE; }));
        ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    }
    // Nor does the program itself put the admin page there.
    shell::gtk::navigation::open(view("main"), ADMIN_PAGE);
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return u == shell::gtk::REFUSAL_PAGE; }));
    for (const auto& u : shown.uris()) {
        EXPECT_FALSE(shell::gtk::is_admin_page(u)) << u;
        EXPECT_TRUE(u == MAIN_PAGE || u == shell::gtk::REFUSAL_PAGE || on_practice(u)) << u;
    }
    EXPECT_EQ(count(calls_seen(), "verifier_port_conf"), admin_start_ups);
    page_value("main", "setTimeout(() => document.getElementById('retour').click(), 0); return null;");
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
}

namespace {

// The interruption page in the main window, and its way back to the practice application.
void interruption_page_leads_back() {
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return u == shell::gtk::INTERRUPTION_PAGE; }))
        << current_uri("main");
    EXPECT_EQ(page_value("main", "return document.querySelector('h2').textContent;"), "Page interrompue");
    EXPECT_EQ(page_value("main", "return document.querySelector('p').textContent;"),
              "L'affichage de la page s'est arrêté de façon inattendue.");
    EXPECT_EQ(page_value("main", "return typeof window.orvalis;"), "undefined");
    page_value("main", "setTimeout(() => document.getElementById('retour').click(), 0); return null;");
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
}

}  // namespace

TEST(Origins, APageThatStopsGivesWayToTheProgramsPage) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    // The web process ends under the page; the window is not left blank.
    webkit_web_view_terminate_web_process(view("main"));
    ASSERT_NO_FATAL_FAILURE(interruption_page_leads_back());
}

TEST(Origins, ARedirectToALocalFileEndsOnAPageOfTheProgram) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    // The engine stops this one itself, before the shell is asked (it takes the web process
    // down): the window ends on the interruption page, or the refusal page should the shell be
    // asked; either leads back.
    page_value("main", "setTimeout(() => { location.href = '/vers-fichier'; }, 0); return null;");
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) {
        return u == shell::gtk::INTERRUPTION_PAGE || u == shell::gtk::REFUSAL_PAGE;
    })) << current_uri("main");
    EXPECT_EQ(page_value("main", "return typeof window.orvalis;"), "undefined");
    page_value("main", "setTimeout(() => document.getElementById('retour').click(), 0); return null;");
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
}

TEST(Origins, LoadsOfTheProgramThatAreNeverDecidedLeaveNothingBehind) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    // Two loads of the program's, and the web process gone before either is decided.
    shell::gtk::navigation::open(view("main"), MAIN_PAGE);
    shell::gtk::navigation::open(view("main"), shell::gtk::INTERRUPTION_PAGE);
    webkit_web_view_terminate_web_process(view("main"));
    ASSERT_NO_FATAL_FAILURE(interruption_page_leads_back());
    // The practice page that goes to the main page itself is not taken for the program...
    page_value("main", "setTimeout(() => { location.replace('" + MAIN_PAGE + "'); }, 0); return null;");
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return u == shell::gtk::REFUSAL_PAGE; }))
        << current_uri("main");
    page_value("main", "setTimeout(() => document.getElementById('retour').click(), 0); return null;");
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    // ... and a later stop still gets the interruption page.
    webkit_web_view_terminate_web_process(view("main"));
    ASSERT_NO_FATAL_FAILURE(interruption_page_leads_back());
}

namespace {

// Holds the first navigation of a view to `uri` that the shell lets through, until released:
// what the page may do meanwhile.
class HeldNavigation {
public:
    HeldNavigation(std::string_view label, std::string uri) : view_(view(label)), uri_(std::move(uri)) {
        // After the shell's own handler, which lets the navigation through by not handling it.
        id_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
    }
    ~HeldNavigation() {
        release();
        g_signal_handler_disconnect(view_, id_);
    }
    HeldNavigation(const HeldNavigation&) = delete;
    HeldNavigation& operator=(const HeldNavigation&) = delete;
    bool held() const { return decision_ != nullptr; }
    void release() {
        if (!decision_) return;
        webkit_policy_decision_use(decision_);
        g_object_unref(decision_);
        decision_ = nullptr;
    }

private:
    static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
        auto* h = static_cast<HeldNavigation*>(self);
        if (h->taken_ || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!u || h->uri_ != u) return FALSE;
        h->taken_ = true;
        h->decision_ = WEBKIT_POLICY_DECISION(g_object_ref(d));
        return TRUE;
    }

    WebKitWebView* view_;
    std::string uri_;
    gulong id_ = 0;
    bool taken_ = false;
    WebKitPolicyDecision* decision_ = nullptr;
};

}  // namespace

TEST(Origins, TheMainPageLetInByHistoryIsServedToItsNavigationAlone) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    ShownPages shown("main");
    HeldNavigation back("main", MAIN_PAGE);
    page_value("main", "setTimeout(() => history.back(), 0); return null;");
    ASSERT_TRUE(spin_until([&] { return back.held(); }));
    // While the window waits for the main page, the practice page asks for it as a script with
    // nothing that names where it comes from.
    const auto before = shell::gtk::navigation::scheme_answers(view("main"));
    page_value("main",
               "const s = document.createElement('script'); s.referrerPolicy = 'no-referrer';"
               "s.src = '" +
                   MAIN_PAGE +
                   "'; document.body.append(s);"
                   "await new Promise((ok) => { s.onload = ok; s.onerror = ok; }); return null;");
    const auto after = shell::gtk::navigation::scheme_answers(view("main"));
    EXPECT_EQ(after.served, before.served);
    EXPECT_EQ(after.refused, before.refused + 1);
    // The window then goes on as before: the main page, and the practice application again.
    back.release();
    ASSERT_TRUE(spin_until([&] {
        return shown.uris().size() >= 2 && shown.uris().front() == MAIN_PAGE && on_practice(shown.uris().back());
    })) << current_uri("main");
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
}

TEST(Origins, BackToTheMainPageFromThePracticeApplicationStartsItAgain) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    ShownPages shown("main");
    const auto before = calls_seen();
    const auto documents = shell::gtk::navigation::scheme_answers(view("main")).documents;
    // The main page kept in the back/forward cache, frozen on its way to the practice application,
    // starts again: the local connection, then the practice application once more.
    page_value("main", "setTimeout(() => history.back(), 0); return null;");
    ASSERT_TRUE(spin_until([&] { return shown.uris().size() >= 2 && on_practice(current_uri("main")); }))
        << current_uri("main");
    EXPECT_EQ(shown.uris().front(), MAIN_PAGE);
    // Brought back from the cache, not asked of the page scheme again: its start is the one
    // that runs when a page comes back.
    EXPECT_EQ(shell::gtk::navigation::scheme_answers(view("main")).documents, documents);
    auto after = calls_seen();
    after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
    EXPECT_EQ(std::count(after.begin(), after.end(), "initialiser"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "scanner_serveurs"), 0);
}

TEST(Origins, APageFromElsewhereReadsNoneOfTheProgramsFiles) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(main_on_practice_application()) << current_uri("main");
    for (const char* file : {"main.js", "index.html", "index.html?mode=admin", "style.css", "absente.html"})
        EXPECT_EQ(read_from_page("main", file), "refusée") << file;
    const auto image = [](const char* cross_origin, const std::string& src) {
        return std::string(
                   "return await new Promise((ok) => { const i = new Image(); i.onload = () => ok('chargée');"
                   "i.onerror = () => ok('refusée');") +
               (cross_origin ? std::string("i.crossOrigin = '") + cross_origin + "';" : "") + "i.src = '" + src +
               "'; });";
    };
    for (const char* cross_origin : {static_cast<const char*>(nullptr), "anonymous"})
        EXPECT_EQ(page_value("main", image(cross_origin, "orvalis://localhost/icon.png")), "refusée")
            << (cross_origin ? cross_origin : "");
    // The program's own pages still get their files, asked for in their origin as the pages ask
    // (crossorigin); the view's page stands for no request that does not name it.
    ensure_page_window("bridge", "index.html?mode=admin");
    EXPECT_EQ(page_value("bridge", image("anonymous", "icon.png")), "chargée");
    EXPECT_EQ(page_value("bridge", image(nullptr, "icon.png?sans-origine")), "refusée");
}

TEST(Origins, AnUnknownPageGetsTheProgramsOwnAnswerWithoutTheBridge) {
    if (!env->shell->has_window("inconnue")) {
        auto r = env->shell->create_window({"inconnue", "absente.html", "test", 800, 600});
        ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(
        wait_for_page("inconnue", [](const std::string& u) { return u == "orvalis://localhost/absente.html"; }));
    EXPECT_EQ(page_value("inconnue", "return document.querySelector('h2').textContent;"), "Page introuvable");
    EXPECT_EQ(page_value("inconnue", "return document.querySelector('p').textContent;"),
              "Cette page n'existe pas dans Orvalis Manager.");
    EXPECT_EQ(page_value("inconnue", "return document.getElementById('retour').textContent;"),
              "Revenir à Orvalis Manager");
    // Styled by the pages' sheet, under the pages' policy: no inline script runs.
    EXPECT_EQ(
        page_value("inconnue", "return document.styleSheets.length && document.styleSheets[0].cssRules.length > 0;"),
        true);
    EXPECT_EQ(page_value("inconnue",
                         "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                         "document.head.appendChild(s); return typeof window.__inline;"),
              "undefined");
    EXPECT_EQ(page_value("inconnue", "return typeof window.orvalis;"), "undefined");
    EXPECT_EQ(page_eval("inconnue",
                        "return await window.webkit.messageHandlers.orvalis.postMessage("
                        "JSON.stringify({name: 'initialiser', args: {}}));",
                        "orvalis"),
              Json::parse(R"({"ok":"{\"err\":\"Appel refusé : cette page n'a pas accès au programme.\"}"})"));
}

// ---- The tray, as a desktop's tray host sees it over the session bus ----

namespace {

// A method call answered while the main loop runs (the item lives in this very process).
GVariant* bus_call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* params) {
    struct Out {
        bool done = false;
        GVariant* value = nullptr;
    } out;
    g_dbus_connection_call(
        env->bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
            o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; })) << method;
    return out.value;
}

std::string prop_string(GVariant* props, const char* name) {
    const char* v = nullptr;
    return g_variant_lookup(props, name, "&s", &v) && v ? v : (g_variant_lookup(props, name, "&o", &v) && v ? v : "");
}

struct TrayMenuEntry {
    int id;
    std::string label;  // "—" for a separator
};

std::vector<TrayMenuEntry> tray_layout(const std::string& dest, const std::string& menu_path) {
    std::vector<TrayMenuEntry> entries;
    const char* none[] = {nullptr};
    GVariant* r = bus_call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    if (!r) return entries;
    GVariant* layout = g_variant_get_child_value(r, 1);  // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const char* type = nullptr;
        const char* label = nullptr;
        gboolean shown = TRUE;
        g_variant_lookup(props, "visible", "b", &shown);
        if (shown) {
            if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator")
                entries.push_back({id, "—"});
            else if (g_variant_lookup(props, "label", "&s", &label))
                entries.push_back({id, label});
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return entries;
}

}  // namespace

TEST(Tray, TheItemRegistersWithItsIdentityIconAndMenu) {
    if (!env->watcher_owned) GTEST_SKIP() << "no session bus (run through tests/shell/run)";
    ASSERT_TRUE(spin_until([] { return !env->tray_items.empty(); }));
    const auto [dest, path] = env->tray_items.front();
    GVariant* all = bus_call(dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_NE(all, nullptr);
    GVariant* props = g_variant_get_child_value(all, 0);
    EXPECT_EQ(prop_string(props, "Id"), "orvalis-tray");
    EXPECT_EQ(prop_string(props, "Title"), "Orvalis Manager");
    EXPECT_EQ(prop_string(props, "Status"), "Active");
    // The image is the program's compiled-in icon, where the tray host looks for it.
    const fs::path icon = fs::path(prop_string(props, "IconThemePath")) / (prop_string(props, "IconName") + ".png");
    std::ifstream in(icon, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string(*pages::find("icon.png"))) << icon;
    const std::string menu_path = prop_string(props, "Menu");
    g_variant_unref(props);
    g_variant_unref(all);

    std::vector<std::string> labels;
    for (const auto& e : tray_layout(dest, menu_path)) labels.push_back(e.label);
    if (env->server_root)
        EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Orvalis", "Mode administration", "—", "Quitter"}));
    else
        EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Orvalis", "—", "Quitter"}));
}

TEST(Tray, OuvrirOrvalisChosenInTheTrayShowsTheMainWindow) {
    if (!env->watcher_owned) GTEST_SKIP() << "no session bus (run through tests/shell/run)";
    ASSERT_TRUE(spin_until([] { return !env->tray_items.empty(); }));
    const auto [dest, path] = env->tray_items.front();
    GVariant* menu = bus_call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_NE(menu, nullptr);
    GVariant* boxed = g_variant_get_child_value(menu, 0);
    GVariant* inner = g_variant_get_variant(boxed);
    const std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(boxed);
    g_variant_unref(menu);
    int open_id = -1;
    for (const auto& e : tray_layout(dest, menu_path))
        if (e.label == "Ouvrir Orvalis") open_id = e.id;
    ASSERT_NE(open_id, -1);

    ASSERT_TRUE(env->shell->hide("main"));
    ASSERT_FALSE(visible("main"));
    GVariant* r = bus_call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", open_id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    EXPECT_TRUE(spin_until([] { return visible("main"); }));
}

// ---- Windows and tray ----

TEST(Windows, TheMainWindowOpensVisibleWithItsTitleAndSize) {
    GtkWindow* w = shell::gtk::ShellTestAccess::window(*env->shell, "main");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w), "Orvalis Manager");
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(env->shell->has_default_icon());  // the compiled-in icon, for every window
}

TEST(Windows, TheTrayMenuHasTheEntriesOfThisMachine) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell::gtk::ShellTestAccess::tray_menu(*env->shell)));
    for (GList* c = children; c; c = c->next)
        labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(c->data) ? "—" : gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
    if (env->server_root)
        EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Orvalis", "Mode administration", "—", "Quitter"}));
    else
        EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Orvalis", "—", "Quitter"}));
}

TEST(Windows, ClosingHidesAndOuvrirOrvalisShowsTheSamePage) {
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return !u.empty(); }));
    page_value("main", "window.__kept = 'gardé'; return null;");
    const std::string uri = current_uri("main");
    gtk_window_close(shell::gtk::ShellTestAccess::window(*env->shell, "main"));  // the window manager's close request
    ASSERT_TRUE(spin_until([] { return !visible("main"); }));
    EXPECT_TRUE(env->shell->has_window("main"));
    gtk_menu_item_activate(tray_item("Ouvrir Orvalis"));
    ASSERT_TRUE(spin_until([] { return visible("main"); }));
    EXPECT_EQ(current_uri("main"), uri);
    EXPECT_EQ(page_value("main", "return window.__kept;"), "gardé");
}

TEST(Windows, TheAdminWindowIsBuiltOnceAndKeptWithItsPage) {
    if (!env->server_root) GTEST_SKIP() << "the administration entry needs a server machine (ORVALIS_SHELL_ROOT)";
    GtkMenuItem* item = tray_item("Mode administration");
    ASSERT_NE(item, nullptr);
    if (!env->shell->has_window("admin")) gtk_menu_item_activate(item);
    ASSERT_TRUE(spin_until([] { return env->shell->has_window("admin") && visible("admin"); }));
    GtkWindow* w = shell::gtk::ShellTestAccess::window(*env->shell, "admin");
    EXPECT_STREQ(gtk_window_get_title(w), "Orvalis Manager — Administration");
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);
    ASSERT_TRUE(
        wait_for_page("admin", [](const std::string& u) { return u == "orvalis://localhost/index.html?mode=admin"; }));
    page_value("admin", "window.__kept = 'admin gardé'; return null;");
    WebKitWebView* first_view = view("admin");

    gtk_window_close(w);
    ASSERT_TRUE(spin_until([] { return !visible("admin"); }));
    gtk_window_iconify(w);
    gtk_menu_item_activate(item);
    ASSERT_TRUE(spin_until([] { return visible("admin"); }));
    EXPECT_EQ(view("admin"), first_view);
    EXPECT_EQ(page_value("admin", "return window.__kept;"), "admin gardé");
}

TEST(Windows, TheAdminWindowShowsItsPageAlone) {
    if (!env->server_root) GTEST_SKIP() << "the administration entry needs a server machine (ORVALIS_SHELL_ROOT)";
    if (!env->shell->has_window("admin")) gtk_menu_item_activate(tray_item("Mode administration"));
    ASSERT_TRUE(spin_until([] { return env->shell->has_window("admin"); }));
    ASSERT_TRUE(wait_for_page("admin", [](const std::string& u) { return u == ADMIN_PAGE; }));
    watch_navigations();
    ShownPages shown("admin");
    page_value("admin", "window.__reste = 'toujours là'; return null;");
    // Not even its own page could send it elsewhere: the practice application, the main page.
    for (const std::string& to : {std::string(PRACTICE), MAIN_PAGE, std::string("about:blank")}) {
        page_value("admin", "setTimeout(() => { location.href = '" + to + "'; }, 0); return null;");
        ASSERT_TRUE(navigation_decided("admin", to)) << to;
        EXPECT_EQ(page_value("admin", "return window.__reste;"), "toujours là") << to;
    }
    EXPECT_EQ(shown.uris(), std::vector<std::string>{});
    EXPECT_EQ(current_uri("admin"), ADMIN_PAGE);
}

TEST(Windows, OperationsAskedFromAnotherThreadAreCarriedOutOnTheMainThread) {
    ASSERT_TRUE(env->shell->has_window("main"));
    Result<void> hidden, unknown;
    bool main_still_there = false;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        hidden = env->shell->hide("main");
        unknown = env->shell->show("pas_de_fenetre");
        main_still_there = env->shell->has_window("main");
        done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(hidden.has_value());
    EXPECT_FALSE(visible("main"));
    EXPECT_FALSE(unknown.has_value());
    EXPECT_TRUE(main_still_there);
    // The command of the admin page's button: show_main_window from a runtime worker.
    ensure_page_window("bridge", "index.html?mode=admin");
    EXPECT_EQ(page_value("bridge", "return await window.orvalis.invoke('ouvrir_fenetre_principale');"), nullptr);
    EXPECT_TRUE(spin_until([] { return visible("main"); }));
}

TEST(FolderDialog, AnswersTheChosenFolderOrNoneWhenCancelled) {
    const fs::path start = env->tmp / "départ";
    fs::create_directories(start / "choisi");
    struct Case {
        std::optional<fs::path> start;
        bool accept;
    };
    for (const Case& c : {Case{start, true}, Case{start, false}, Case{env->tmp / "absent", false}}) {
        std::optional<std::optional<fs::path>> answer;
        std::thread picker([&] { answer = env->shell->pick_folder("Choisir le dossier de sauvegarde", c.start); });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(spin_until([&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* t = tops; t; t = t->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
                    dialog = GTK_WIDGET(t->data);
            g_list_free(tops);
            return dialog != nullptr;
        }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choisir le dossier de sauvegarde");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        if (c.start && fs::is_directory(*c.start)) {
            ASSERT_TRUE(spin_until([&] {
                char* cur = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
                const bool there = cur && fs::path(cur) == *c.start;
                g_free(cur);
                return there;
            }));
        }
        if (c.accept) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (start / "choisi").c_str());
            ASSERT_TRUE(spin_until([&] {
                char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                const bool ok = f && fs::path(f) == start / "choisi";
                g_free(f);
                return ok;
            }));
        }
        gtk_dialog_response(GTK_DIALOG(dialog), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
        picker.join();
        if (c.accept)
            EXPECT_EQ(*answer, std::optional<fs::path>(start / "choisi"));
        else
            EXPECT_EQ(*answer, std::nullopt);
    }
}

// ---- The real page on a server machine (needs the page and the status commands) ----

TEST(RealPage, TheMainWindowGoesToTheLocalPracticeApplication) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    ASSERT_TRUE(wait_for_page("main", [](const std::string& u) { return u.rfind("http://127.0.0.1:8765/", 0) == 0; }))
        << current_uri("main");
    EXPECT_EQ(page_value("main", "return typeof window.orvalis;"), "undefined");
}

TEST(RealPage, TheAdminBadgeSaysTheServerIsRunning) {
    if (auto why = without_practice_server()) GTEST_SKIP() << *why;
    if (!env->shell->has_window("admin")) gtk_menu_item_activate(tray_item("Mode administration"));
    ASSERT_TRUE(spin_until([] { return env->shell->has_window("admin"); }));
    ASSERT_TRUE(wait_for_page("admin", [](const std::string& u) { return u.rfind("orvalis://", 0) == 0; }));
    ASSERT_TRUE(spin_until([] {
        return page_value("admin",
                          "const b = document.getElementById('server-badge'); return b ? b.textContent : null;") ==
               "SERVEUR ACTIF";
    })) << page_value("admin", "const b = document.getElementById('server-badge'); return b ? b.textContent : null;");
}

// ---- The program ----

TEST(Program, WithoutADisplayItSaysWhyItCannotStart) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "orvalis-manager";
    ASSERT_TRUE(fs::exists(program));
    auto r = platform::run_process(
        {"/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program.string()}, {}, {}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->err.rfind("erreur au lancement de Orvalis Manager : ", 0), 0u) << r->err;
}

// Only loopback here: the program's own network search can reach nothing else.
bool only_loopback() {
    std::ifstream dev("/proc/net/dev");  // this network namespace's interfaces
    std::string line;
    for (int n = 0; std::getline(dev, line); ++n) {
        if (n < 2) continue;  // headings
        const auto name_end = line.find(':');
        const auto start = line.find_first_not_of(' ');
        if (name_end != std::string::npos && line.substr(start, name_end - start) != "lo") return false;
    }
    return true;
}

TEST(Program, StartsAndEndsCleanlyWhenTheSessionEndsIt) {
    if (!only_loopback()) GTEST_SKIP() << "the program runs only in a network namespace of its own (tests/shell/run)";
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "orvalis-manager";
    const fs::path runtime = env->tmp / "program-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) vars.emplace_back(*e);
    vars.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Up once its tray icon is in place (the last step of the set-up).
    const auto icon_dirs = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(runtime))
            if (e.path().filename().string().rfind("orvalis-manager-", 0) == 0) ++n;
        return n;
    };
    int status = 0;
    const bool up = spin_until([&] { return icon_dirs() == 1 || waitpid(pid, &status, WNOHANG) == pid; });
    ASSERT_TRUE(up);
    ASSERT_EQ(icon_dirs(), 1) << "the program ended at start, status " << status;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(icon_dirs(), 0);  // its own clean-up ran
}

// Last: "Quitter" ends the main loop with exit code 0 (the loop is gone afterwards).
TEST(ZQuit, QuitterEndsTheLoopWithCodeZero) {
    gtk_menu_item_activate(tray_item("Quitter"));
    EXPECT_EQ(env->shell->run(), 0);
    EXPECT_FALSE(env->shell->has_window("main"));
}
