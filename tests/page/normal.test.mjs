// Normal mode (the main window): the way to the practice application.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { world, openPage, portOpen, PRACTICE_PAGE, SERVER_PORT } from "./lib.mjs";

const STARTED = new Date("2026-01-05T08:00:00");

// Holds the page's timers until the test moves the clock, so the list shown before a
// navigation can be read.
async function pauseClock(page) {
    await page.clock.install({ time: STARTED });
    await page.clock.pauseAt(new Date(STARTED.getTime() + 60000));
}

// A practice server stand-in on one loopback address, port 8765.
function listener(host, scope) {
    const server = http.createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.end(`<!DOCTYPE html><title>Orvalis</title><h1>Serveur ${host}</h1>`);
    });
    return new Promise((resolve, reject) => {
        server.on("error", reject);
        server.listen(SERVER_PORT, host, () => {
            scope.add(() => new Promise((r) => { server.close(r); server.closeAllConnections(); }));
            resolve(server);
        });
    });
}

const text = (page, id) => page.locator("#" + id).textContent();

test("no server found: the page says so, stays, and searches again on demand", async (t) => {
    const cases = [
        { name: "workstation", server: false, badge: "POSTE CLIENT", tip: "Cette machine n'est pas le serveur Orvalis." },
        // A server machine whose web server cannot start searches the network like a workstation.
        { name: "server machine without its web server", server: true, installOptions: { exe: false },
          badge: "SERVEUR INACTIF", tip: "Le serveur Orvalis ne répond pas." },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const w = await world({ server: c.server, installOptions: c.installOptions });
            try {
                const { page, calls, sent, problems } = await openPage(w.context, w.harness.url);
                await page.locator("#scan-status").filter({ hasText: "Aucun serveur trouvé." }).waitFor();
                assert.equal(await text(page, "scan-status"),
                    "Aucun serveur trouvé. Vérifiez que le serveur Orvalis est démarré puis recommencez.");
                assert.equal(await page.locator("#scan-results > *").count(), 0);
                assert.equal(await page.locator("#btn-scan").isEnabled(), true);

                // The start-up reads leave in their order, then the search.
                assert.deepEqual(calls.slice(0, 5).map((x) => x.cmd),
                    ["dossier_sauvegarde_defaut", "lister_sauvegardes", "params_lire", "initialiser", "scanner_serveurs"]);

                // One tab only; the top bar shows the machine.
                assert.deepEqual(await page.locator(".tab:visible").allTextContents(), ["Recherche du serveur"]);
                assert.equal(await page.locator("#panel-reseau").isVisible(), true);
                assert.equal(await text(page, "server-badge"), c.badge);
                assert.equal(await page.locator("#server-badge").getAttribute("title"), c.tip);
                assert.equal(await text(page, "machine-ip"), "IP : 127.0.0.1");
                assert.notEqual(await text(page, "machine-hostname"), "--");
                assert.equal(await page.locator("#card-port-conf").isVisible(), false);

                // A server comes up; "Relancer la recherche" finds it and the window goes to it.
                const scope = w.scope;
                await listener("127.0.0.7", scope);
                await page.locator("#btn-scan").click();
                await page.waitForURL(`http://127.0.0.7:${SERVER_PORT}/`);
                assert.equal(await page.locator("h1").textContent(), "Serveur 127.0.0.7");
                assert.equal(sent("scanner_serveurs").length, 2);
                assert.deepEqual(problems, []);
            } finally {
                await w.scope.close();
            }
        });
    }
});

test("several servers found: all listed in order, the first marked and opened", async () => {
    const w = await world();
    try {
        await listener("127.0.0.40", w.scope);
        await listener("127.0.0.5", w.scope);
        const { page } = await openPage(w.context, w.harness.url, { beforeLoad: pauseClock });
        await page.locator("#scan-status").filter({ hasText: "Serveur trouvé" }).waitFor();
        assert.equal(await text(page, "scan-status"), "Serveur trouvé (127.0.0.5) — connexion en cours…");
        const items = page.locator("#scan-results .server-item");
        assert.equal(await items.count(), 2);
        assert.deepEqual(await page.locator("#scan-results .server-ip").allTextContents(), ["127.0.0.5", "127.0.0.40"]);
        assert.deepEqual(await page.locator("#scan-results .server-marker").allTextContents(), ["→ Connexion…", ""]);
        assert.deepEqual(await page.locator("#scan-results .server-hostname").allTextContents(), ["", ""]);
        assert.match(await items.nth(0).getAttribute("class"), /server-item--target/);
        assert.doesNotMatch(await items.nth(1).getAttribute("class"), /server-item--target/);
        // The button is usable again before the navigation.
        assert.equal(await page.locator("#btn-scan").isEnabled(), true);

        await page.clock.runFor(400);
        await page.waitForURL(`http://127.0.0.5:${SERVER_PORT}/`);
        assert.equal(await page.locator("h1").textContent(), "Serveur 127.0.0.5");
    } finally {
        await w.scope.close();
    }
});

test("server machine: the web server is started and the window goes to it locally, without a search", async () => {
    const w = await world({ server: true });
    try {
        assert.equal(await portOpen(), false);
        const { page, sent } = await openPage(w.context, w.harness.url, { beforeLoad: pauseClock });
        await page.locator("#scan-status").filter({ hasText: "Connexion locale" }).waitFor({ timeout: 15000 });
        assert.equal(await text(page, "scan-status"), "Connexion locale au serveur Orvalis…");
        assert.equal(await text(page, "server-badge"), "SERVEUR ACTIF");
        assert.equal(sent("scanner_serveurs").length, 0);
        await page.clock.runFor(300);
        await page.waitForURL(`http://127.0.0.1:${SERVER_PORT}/`);
        assert.equal(await page.locator("h1").textContent(), PRACTICE_PAGE);
        assert.equal(sent("scanner_serveurs").length, 0);
    } finally {
        await w.scope.close();
    }
});

test("back on the page from the back/forward cache: the page starts again, and only then", async () => {
    const w = await world();
    try {
        const { page, sent } = await openPage(w.context, w.harness.url);
        await page.locator("#scan-status").filter({ hasText: "Aucun serveur trouvé." }).waitFor();
        // The first show of the page starts nothing more.
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: false })));
        assert.equal(sent("initialiser").length, 1);
        assert.equal(sent("scanner_serveurs").length, 1);

        // A server came up meanwhile; the page brought back from the cache finds it and goes to it.
        await listener("127.0.0.9", w.scope);
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true })));
        await page.waitForURL(`http://127.0.0.9:${SERVER_PORT}/`);
        assert.equal(sent("initialiser").length, 2);
        assert.equal(sent("scanner_serveurs").length, 2);
    } finally {
        await w.scope.close();
    }
});
