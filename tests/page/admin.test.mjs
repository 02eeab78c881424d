// Administration mode: tabs, the status badge and overview, the status poll, the shared functions
// and the rule that native values are shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { world, openPage, userFolders, waitFor } from "./lib.mjs";

const STARTED = new Date("2026-01-05T08:00:00");

// The page's timers wait for the test's clock, and the test decides whether the document is
// hidden (as when its window is hidden).
async function controlledPage(page) {
    await page.addInitScript(() => {
        window.__documentHidden = false;
        Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => window.__documentHidden });
        Object.defineProperty(Document.prototype, "visibilityState", {
            configurable: true, get: () => (window.__documentHidden ? "hidden" : "visible"),
        });
    });
    await page.clock.install({ time: STARTED });
    await page.clock.pauseAt(new Date(STARTED.getTime() + 60000));
}

const text = (page, id) => page.locator("#" + id).textContent();
const visibleTabs = (page) => page.locator(".tab:visible").allTextContents();

test("administration mode on a workstation: client tabs and overview, no port check", async () => {
    const w = await world();
    try {
        const { page, calls, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#overview-title").filter({ hasText: "Poste client" }).waitFor();
        assert.deepEqual(await visibleTabs(page), ["Vue d'ensemble", "Mises à jour", "Paramètres"]);
        assert.match(await page.locator('.tab[data-tab="overview"]').getAttribute("class"), /tab--active/);
        assert.equal(await page.locator("#panel-overview").isVisible(), true);
        assert.equal(await page.locator("#panel-reseau").isVisible(), false);

        assert.equal(await text(page, "server-badge"), "POSTE CLIENT");
        assert.equal(await page.locator("#server-badge").getAttribute("class"), "badge badge--client");
        assert.equal(await page.locator("#overview-icon").getAttribute("class"), "status-icon status-icon--client");
        assert.equal(await text(page, "overview-subtitle"), "Cette machine n'héberge pas le serveur Orvalis.");
        assert.equal(await text(page, "overview-ip"), "127.0.0.1");
        assert.equal(await text(page, "overview-hostname"), await text(page, "machine-hostname"));
        assert.equal(await text(page, "overview-checked"), "il y a quelques secondes");

        assert.equal(await page.locator("#card-port-conf").isVisible(), false);
        assert.deepEqual(calls.slice(0, 4).map((c) => c.cmd),
            ["dossier_sauvegarde_defaut", "lister_sauvegardes", "params_lire", "initialiser"]);
        await waitFor(() => sent("update_etat_configuration").length > 0);
        assert.equal(sent("verifier_port_conf").length, 0);
        assert.equal(sent("scanner_serveurs").length, 0);

        // "Ouvrir Orvalis" shows the main window through the shell.
        await page.locator("#btn-open-main").click();
        assert.ok(await waitFor(() => w.harness.lines.some((l) => l.window === "main" && l.op === "show")));
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("tabs under the pointer: the active one keeps its primary colour, another darkens", async () => {
    const w = await world();
    try {
        const { page, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#overview-title").filter({ hasText: "Poste client" }).waitFor();
        const colour = (tab) => tab.evaluate((el) => getComputedStyle(el).color);
        const active = page.locator('.tab[data-tab="overview"]');
        const other = page.locator(".tab:visible:not(.tab--active)").first();
        const resting = await colour(other);
        await active.hover();
        assert.equal(await colour(active), "rgb(37, 99, 235)");
        await other.hover();
        assert.equal(await colour(other), "rgb(17, 24, 39)");
        assert.notEqual(resting, "rgb(17, 24, 39)");
        assert.equal(await colour(active), "rgb(37, 99, 235)");
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("administration mode on the server machine: tabs, badge, and the poll that follows the web server", async () => {
    const w = await world({ server: true });
    try {
        const { page, sent, problems } = await openPage(w.context, w.harness.admin, { beforeLoad: controlledPage });
        // initialiser starts the web server that was down.
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        assert.equal(await page.locator("#server-badge").getAttribute("title"), "Le serveur Orvalis fonctionne.");
        assert.deepEqual(await visibleTabs(page),
            ["Vue d'ensemble", "Serveur", "Maintenance et sauvegarde", "Mises à jour", "Paramètres"]);
        assert.equal(await text(page, "overview-title"), "Serveur en fonctionnement");
        assert.equal(await page.locator("#overview-icon").getAttribute("class"), "status-icon status-icon--active");
        assert.equal(await page.locator("#card-port-conf").isVisible(), true);

        // Tabs switch their sections.
        await page.locator('.tab[data-tab="serveur"]').click();
        assert.equal(await page.locator("#panel-serveur").isVisible(), true);
        assert.equal(await page.locator("#panel-overview").isVisible(), false);
        assert.equal(await text(page, "serveur-status-text"), "Serveur actif");
        assert.equal(await page.locator("#btn-start").isDisabled(), true);
        assert.equal(await page.locator("#btn-stop").isEnabled(), true);

        // The web server goes away; the next tick of the poll shows it.
        await w.inst.stopServers();
        const polls = sent("rafraichir_etat").length;
        await page.clock.runFor(3000);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR INACTIF" }).waitFor();
        assert.equal(sent("rafraichir_etat").length, polls + 1);
        assert.equal(await page.locator("#server-badge").getAttribute("title"), "Le serveur Orvalis ne répond pas.");
        assert.equal(await text(page, "serveur-status-text"), "Serveur arrêté");
        assert.equal(await page.locator("#serveur-dot").getAttribute("class"), "status-dot status-dot--inactive");
        assert.equal(await page.locator("#btn-start").isEnabled(), true);
        assert.equal(await page.locator("#btn-stop").isDisabled(), true);
        assert.equal(await page.locator("#btn-restart").isDisabled(), true);
        await page.locator('.tab[data-tab="overview"]').click();
        assert.equal(await text(page, "overview-title"), "Serveur arrêté");

        // Hidden, the poll sends nothing; shown again, it resumes.
        await page.evaluate(() => { window.__documentHidden = true; });
        await page.clock.runFor(9000);
        assert.equal(sent("rafraichir_etat").length, polls + 1);
        await page.evaluate(() => { window.__documentHidden = false; });
        await page.clock.runFor(3000);
        assert.ok(await waitFor(() => sent("rafraichir_etat").length === polls + 2));

        // The installation folder goes away: the server tabs hide, the open section stays shown.
        await page.locator('.tab[data-tab="serveur"]').click();
        fs.renameSync(w.inst.root, w.inst.root + ".parti");
        try {
            await page.clock.runFor(3000);
            await page.locator("#server-badge").filter({ hasText: "POSTE CLIENT" }).waitFor();
            assert.deepEqual(await visibleTabs(page), ["Vue d'ensemble", "Mises à jour", "Paramètres"]);
            assert.equal(await page.locator("#panel-serveur").isVisible(), true);
            assert.equal(await page.locator("#card-port-conf").isVisible(), false);
            assert.equal(await text(page, "overview-title"), "Poste client");
        } finally {
            fs.renameSync(w.inst.root + ".parti", w.inst.root);
        }
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("shared functions: sizes, short paths and escaping", async () => {
    const w = await world({ server: true });
    try {
        const { page } = await openPage(w.context, w.harness.admin);
        // The port report names the installation's lighttpd.conf: the installation folder is then known.
        await page.locator("#port-alert").filter({ hasText: "Port conforme" }).waitFor({ timeout: 15000 });
        const root = w.inst.root + "/";
        const got = await page.evaluate((root) => ({
            sizes: [0, 512, 1023, 1024, 1536, 1048575, 1048576, 1024 ** 3, 1.5 * 1024 ** 3].map(formatTaille),
            paths: [root + "logs/access.log", root.toUpperCase() + "logs/a.log", "/var/log/x.log", root],
            short: [root + "logs/access.log", root.toUpperCase() + "logs/a.log", "/var/log/x.log", root].map(cheminCourt),
            escaped: escapeHtml(`<a href="x">Tom & Jerry's</a>`),
            escapedNumber: escapeHtml(42),
        }), root);
        assert.deepEqual(got.sizes,
            ["0 o", "512 o", "1023 o", "1.0 Ko", "1.5 Ko", "1024.0 Ko", "1.0 Mo", "1.00 Go", "1.50 Go"]);
        assert.deepEqual(got.short, ["logs/access.log", got.paths[1], "/var/log/x.log", ""]);
        assert.equal(got.escaped, "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
        assert.equal(got.escapedNumber, "42");
    } finally {
        await w.scope.close();
    }
});

test("a native value holding mark-up is shown as text", async () => {
    const base = fs.mkdtempSync("/tmp/orv-markup-");
    const folders = userFolders(base);
    const documents = path.join(base, `<img src=x onerror=window.__injected=1> & <b>docs`);
    fs.mkdirSync(documents);
    folders.documents = documents;
    const w = await world({ folders });
    try {
        const { page, problems } = await openPage(w.context, w.harness.admin);
        const expected = path.join(documents, "Orvalis", "backups");
        await page.waitForFunction(() => document.getElementById("params-backup-dir").textContent.endsWith("backups"));
        assert.equal(await text(page, "params-backup-dir"), expected);
        assert.equal(await text(page, "backup-dir"), expected);
        assert.equal(await page.locator("main img, main b").count(), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
        fs.rmSync(base, { recursive: true, force: true });
    }
});
