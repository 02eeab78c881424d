// Shared pieces of the page tests: the harness in HTTP mode, headless Chromium, test folders and
// test installations served by the real lighttpd.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD_DIR = process.env.ORVALIS_BUILD_DIR || path.resolve(here, "..", "..", "build");
export const HARNESS = path.join(BUILD_DIR, "orvalis-harness");
export const SERVER_PORT = 8765;
export const LIGHTTPD = "/usr/sbin/lighttpd";

export function tmpDir(prefix = "orv-page-") {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Folders of a user: configuration, Documents and the temporary folder, under `base`.
export function userFolders(base) {
    const f = {
        config: path.join(base, "config"),
        documents: path.join(base, "documents"),
        temp: path.join(base, "temp"),
    };
    for (const d of Object.values(f)) fs.mkdirSync(d, { recursive: true });
    return f;
}

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.unref();
        s.on("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

// The harness in HTTP mode. `installRoot` is the installation folder (missing: a workstation);
// `wrap` puts a command in front (a private mount namespace). Its standard output lines are kept
// in `lines` (window operations, the tray menu).
export async function startHarness({ installRoot, folders, extra = [], wrap = null }) {
    const port = await freePort();
    const args = [
        "--serve", String(port),
        "--install-root", installRoot,
        "--config-dir", folders.config,
        "--documents-dir", folders.documents,
        "--temp-dir", folders.temp,
        "--local-ipv4", "127.0.0.1",
        ...extra,
    ];
    const [cmd, argv] = wrap ? [wrap[0], [...wrap.slice(1), HARNESS, ...args]] : [HARNESS, args];
    const proc = spawn(cmd, argv, { stdio: ["pipe", "pipe", "pipe"] });
    const lines = [];
    let stderr = "";
    proc.stderr.on("data", (d) => { stderr += d; });
    const rl = readline.createInterface({ input: proc.stdout });
    const url = await new Promise((resolve, reject) => {
        rl.on("line", (l) => {
            let parsed;
            try { parsed = JSON.parse(l); } catch { return; }
            lines.push(parsed);
            if (parsed.serve) resolve(parsed.serve);
        });
        proc.on("exit", (code) => reject(new Error(`harness ended (${code}): ${stderr}`)));
    });
    return {
        proc,
        lines,
        url,
        admin: url + "?mode=admin",
        stderr: () => stderr,
        async stop() {
            if (proc.exitCode !== null || proc.signalCode !== null) return;
            const gone = new Promise((r) => proc.on("exit", r));
            proc.kill("SIGKILL");
            await gone;
        },
    };
}

const CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export async function launchBrowser() {
    const profile = tmpDir("orv-chromium-");
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: CHROMIUM_ARGS,
    });
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Opens the page and records the commands it sends, in the order sent, and every error the page
// throws or the policy refuses.
export async function openPage(context, url, { beforeLoad } = {}) {
    const page = await context.newPage();
    const calls = [];
    const problems = [];
    page.on("request", (req) => {
        if (req.method() === "GET" && req.url().endsWith("/events")) calls.push({ cmd: "(events)" });
        if (req.method() === "POST" && req.url().endsWith("/invoke")) {
            try { calls.push(JSON.parse(req.postData())); } catch { /* not a call */ }
        }
    });
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => {
        if (/Content Security Policy|Refused/.test(m.text())) problems.push(m.text());
    });
    if (beforeLoad) await beforeLoad(page);
    await page.goto(url);
    return { page, calls, problems, sent: (cmd) => calls.filter((c) => c.cmd === cmd) };
}

// ---------------------------------------------------------------------------------------------
// Test installations: <root>/lighttpd a link to the system's lighttpd, conf/lighttpd.conf bound to
// 127.0.0.1, htdocs with a small page.

export const PRACTICE_PAGE = "Application Orvalis du cabinet";

export class Installation {
    constructor(root, { portLine = `server.port = ${SERVER_PORT}`, exe = true, errorLog = null } = {}) {
        this.root = root;
        this.errorLog = errorLog || path.join(root, "logs", "lighttpd.error.log");
        this.conf = path.join(root, "conf", "lighttpd.conf");
        this.htdocs = path.join(root, "htdocs");
        this.logs = path.join(root, "logs");
        this.exe = path.join(root, "lighttpd");
        for (const d of [path.dirname(this.conf), this.htdocs, this.logs]) fs.mkdirSync(d, { recursive: true });
        fs.writeFileSync(path.join(this.htdocs, "index.html"),
            `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Orvalis</title></head><body><h1>${PRACTICE_PAGE}</h1></body></html>\n`);
        if (exe) fs.symlinkSync(LIGHTTPD, this.exe);
        this.writeConf(portLine);
    }

    writeConf(portLine) {
        const lines = [
            `server.document-root = "${this.htdocs}"`,
            'server.bind = "127.0.0.1"',
        ];
        if (portLine !== null) lines.push(portLine);
        lines.push(
            `server.errorlog = "${this.errorLog}"`,
            'index-file.names = ("index.html")',
            'mimetype.assign = (".html" => "text/html; charset=utf-8")',
        );
        fs.writeFileSync(this.conf, lines.join("\n") + "\n");
    }

    // Pids of this installation's web servers (argv[0] is <root>/lighttpd).
    serverPids() {
        const pids = [];
        for (const name of fs.readdirSync("/proc")) {
            if (!/^\d+$/.test(name)) continue;
            try {
                const argv0 = fs.readFileSync(`/proc/${name}/cmdline`).toString().split("\0")[0];
                if (argv0 === this.exe) pids.push(Number(name));
            } catch { /* gone */ }
        }
        return pids;
    }

    startServer() {
        const child = spawn(this.exe, ["-D", "-f", this.conf], { cwd: this.root, detached: true, stdio: "ignore" });
        child.unref();
        return child.pid;
    }

    async stopServers() {
        for (const pid of this.serverPids()) {
            try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
        }
        await waitFor(() => this.serverPids().length === 0, 5000);
    }

    async cleanup() {
        await this.stopServers();
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

export function portOpen(host = "127.0.0.1", port = SERVER_PORT) {
    return new Promise((resolve) => {
        const s = net.connect({ host, port });
        s.setTimeout(300);
        s.on("connect", () => { s.destroy(); resolve(true); });
        s.on("error", () => resolve(false));
        s.on("timeout", () => { s.destroy(); resolve(false); });
    });
}

export async function waitFor(pred, timeoutMs = 10000, stepMs = 50) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        if (await pred()) return true;
        if (Date.now() > end) return false;
        await new Promise((r) => setTimeout(r, stepMs));
    }
}

// Everything one test starts, stopped in reverse order at its end.
export class Scope {
    constructor() { this.stops = []; }
    add(stop) { this.stops.push(stop); return stop; }
    async close() {
        for (const stop of this.stops.reverse()) {
            try { await stop(); } catch (e) { console.error("clean-up:", e); }
        }
        this.stops = [];
    }
}

// A test's world: a browser, a harness, folders; `setUp` gets a fresh one per test.
// `prepare(inst, base, scope)` runs before the harness starts; `wrap(inst, base)` answers the command put
// in front of it.
export async function world({ server = false, installOptions = {}, extra = [], wrap = null, prepare = null, folders: fopt } = {}) {
    const scope = new Scope();
    const base = tmpDir();
    scope.add(() => fs.rmSync(base, { recursive: true, force: true }));
    const folders = fopt || userFolders(base);
    let inst = null;
    let installRoot = path.join(base, "no-install");
    if (server) {
        inst = new Installation(path.join(base, "orvalis"), installOptions);
        installRoot = inst.root;
        scope.add(() => inst.stopServers());
    }
    if (prepare) await prepare(inst, base, scope);
    const harness = await startHarness({
        installRoot, folders,
        extra: typeof extra === "function" ? extra(inst, base) : extra,
        wrap: typeof wrap === "function" ? wrap(inst, base) : wrap,
    });
    scope.add(() => harness.stop());
    const browser = await launchBrowser();
    scope.add(() => browser.close());
    return { scope, base, folders, inst, harness, context: browser.context };
}

// ---------------------------------------------------------------------------------------------
// The private MariaDB (scripts/services/mariadb)

const env = process.env;
// The `skip` of a test that needs it: false while it runs, else why the test cannot.
export const needsDb = env.ORVALIS_TEST_DB_PORT ? false : "the private MariaDB is not running (scripts/services/mariadb)";

export function rootSql(args, input) {
    return execFileSync("mariadb", ["--no-defaults", `--socket=${env.ORVALIS_TEST_DB_SOCKET}`, "-uroot", ...args],
        { input, stdio: ["pipe", "pipe", "pipe"] });
}

// A fresh copy of the seeded database, dropped at the end.
export function freshDatabase(scope) {
    const name = `page_${process.pid}_${Date.now()}`;
    rootSql(["-e", `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4`]);
    scope.add(() => rootSql(["-e", `DROP DATABASE IF EXISTS \`${name}\``]));
    const dump = execFileSync("mariadb-dump", ["--no-defaults", `--socket=${env.ORVALIS_TEST_DB_SOCKET}`, "-uroot",
        "--routines", "--triggers", env.ORVALIS_TEST_DB_NAME], { maxBuffer: 64 * 1024 * 1024 });
    rootSql([name], dump);
    return name;
}

export function writeConnectPhp(inst, database) {
    const file = path.join(inst.htdocs, "app", "model", "connect.php");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const values = { DBHOST: env.ORVALIS_TEST_DB_HOST, DBPORT: env.ORVALIS_TEST_DB_PORT,
        DBUSER: env.ORVALIS_TEST_DB_USER, DBPASSWD: env.ORVALIS_TEST_DB_PASSWORD, DBNAME: database };
    fs.writeFileSync(file, ["<?php", ...Object.entries(values).map(([k, v]) => `define('${k}', '${v}');`)].join("\n") + "\n");
}
