// The updates panel: the key, the check and an installation with its progress bar, against the
// local update server, the private MariaDB and the real installer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { world, openPage, needsDb, freshDatabase, writeConnectPhp } from "./lib.mjs";

const env = process.env;

const here = path.dirname(fileURLToPath(import.meta.url));
const UPDATE_SERVER = path.resolve(here, "..", "integration", "update_server", "server.py");
const TOKEN = "orv-page-test-token";
const KEY = "cle-de-mise-a-jour-des-pages";
const VERSION = "2.0.0";
const text = (page, id) => page.locator("#" + id).textContent();

// The package: new application files under htdocs/, with some bulk so the download takes many pieces.
function makePackage(file) {
    const script = [
        "import os, sys, zipfile",
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:",
        "    z.writestr('htdocs/index.html', '<!DOCTYPE html><h1>version 2.0.0</h1>\\n')",
        "    z.writestr('htdocs/app/nouveau.txt', 'nouveau')",
        "    z.writestr('htdocs/data.bin', os.urandom(3 * 1024 * 1024))",
    ].join("\n");
    execFileSync("python3", ["-c", script, file]);
    return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

async function startUpdateServer(scope, base, config) {
    const cfgFile = path.join(base, "update-server.json");
    fs.writeFileSync(cfgFile, JSON.stringify(config));
    const proc = spawn("python3", [UPDATE_SERVER, "--config", cfgFile], { stdio: ["ignore", "pipe", "inherit"] });
    scope.add(() => new Promise((r) => { if (proc.exitCode !== null) r(); else { proc.on("exit", r); proc.kill("SIGTERM"); } }));
    const line = await new Promise((resolve, reject) => {
        readline.createInterface({ input: proc.stdout }).once("line", resolve);
        proc.on("exit", (c) => reject(new Error(`update server ended (${c})`)));
    });
    return JSON.parse(line);
}

// Merges members into the running update server's configuration.
async function configureServer(server, members) {
    const r = await fetch(server.http + "/_control/config", { method: "POST", body: JSON.stringify(members) });
    assert.equal(r.status, 200);
}

test("updates: the practice code cannot be read: the error card, and \"Réessayer\" reads the state again", { skip: needsDb }, async () => {
    const w = await world({ server: true });
    try {
        const { page, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator('.tab[data-tab="updates"]').click();
        await page.locator("#update-error-codeapp").waitFor({ timeout: 15000 });
        assert.match(await text(page, "update-error-codeapp-message"), /^Impossible de lire la configuration de la base : /);
        assert.equal(await page.locator("#update-setup").isVisible(), false);
        writeConnectPhp(w.inst, env.ORVALIS_TEST_DB_NAME);
        await page.locator("#btn-update-retry").click();
        await page.locator("#update-setup").waitFor({ timeout: 15000 });
        assert.equal(sent("update_etat_configuration").length, 2);
        assert.equal(await page.locator("#update-error-codeapp").isVisible(), false);
        assert.equal(await page.locator("#update-setup-feedback").isVisible(), false);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("updates: from the key to the installed version, with the progress bar moving", { skip: needsDb }, async () => {
    let server;
    let digest;
    let size;
    let download;
    const w = await world({
        server: true,
        prepare: async (inst, base, scope) => {
            writeConnectPhp(inst, freshDatabase(scope));
            const pkg = path.join(base, "package.zip");
            digest = makePackage(pkg);
            size = fs.statSync(pkg).size;
            server = await startUpdateServer(scope, base, {
                token: TOKEN, key: KEY, code_app: env.ORVALIS_TEST_DB_CODE_APP,
                endpoints: {
                    check: { body: {
                        status: "ok", update_available: true, current_version: "1.4.2", latest_version: VERSION,
                        description: "Nouveautés <b>& corrections</b>", checksum_zip: "sha256:" + digest,
                        package_size_bytes: size, has_migration: true,
                    } },
                    schema: { body: { tables: {}, triggers: {} } },
                    migration: { body: "INSERT INTO journal (quoi) VALUES ('migration 2.0.0');\n" },
                    download: (download = { body_file: pkg, chunk_size: 65536, chunk_delay: 0.01 }),
                },
            });
        },
        extra: () => ["--update-url", server.http, "--update-token", TOKEN],
    });
    try {
        const { page, calls, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator('.tab[data-tab="updates"]').click();
        await page.locator("#update-setup").waitFor({ timeout: 15000 });
        assert.equal(await page.locator("#update-loading").isVisible(), false);
        assert.equal(await page.locator("#update-configured").isVisible(), false);
        assert.equal(await page.locator("#update-setup-key").inputValue(), "");
        assert.equal(await page.locator("#update-setup-key").getAttribute("type"), "password");
        assert.equal(await page.locator("#update-setup-feedback").isVisible(), false);

        // Blanks only: nothing is sent.
        await page.locator("#update-setup-key").fill("   ");
        await page.locator("#btn-update-save").click();
        assert.equal(await text(page, "update-setup-feedback"), "Saisissez la clé fournie.");
        assert.equal(sent("update_configurer").length, 0);

        // A key the server refuses keeps the setup card.
        await page.locator("#update-setup-key").fill("mauvaise-cle");
        await page.locator("#btn-update-save").click();
        await page.locator("#update-setup-feedback").filter({ hasText: "Erreur : " }).waitFor({ timeout: 20000 });
        assert.match(await text(page, "update-setup-feedback"), /^Erreur : Serveur \(401\)/);
        assert.equal(await page.locator("#update-setup-feedback").getAttribute("class"), "feedback feedback--error");
        assert.equal(await page.locator("#btn-update-save").isEnabled(), true);

        // The right key, with blanks around it: stored, then the configured card with the check.
        await page.locator("#update-setup-key").fill(`  ${KEY} `);
        await page.locator("#btn-update-save").click();
        await page.locator("#update-setup-feedback").filter({ hasText: "Clé valide" }).waitFor({ timeout: 20000 });
        assert.equal(sent("update_configurer").at(-1).args.secretKey, KEY);
        await page.locator("#update-configured").waitFor();
        assert.equal(await page.locator("#update-setup").isVisible(), false);
        assert.equal(await text(page, "update-version-current"), "1.4.2");
        assert.match(await text(page, "update-last-check"), /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}:\d{2}$/);
        assert.equal(await page.locator("#update-available").isVisible(), true);
        assert.equal(await page.locator("#update-uptodate").isVisible(), false);
        assert.equal(await text(page, "update-latest-version"), "v" + VERSION);
        assert.equal(await text(page, "update-description"), "Nouveautés <b>& corrections</b>");
        assert.equal(await page.locator("#update-description b").count(), 0);
        const kib = (size / 1024).toFixed(1);
        assert.equal(await text(page, "update-size-info"),
            `Taille : ${size < 1024 * 1024 ? kib + " Ko" : (size / 1024 / 1024).toFixed(1) + " Mo"} — inclut une mise à jour de base de données`);

        // Refused: nothing happens.
        const refused = new Promise((r) => page.once("dialog", async (d) => { const m = d.message(); await d.dismiss(); r(m); }));
        await page.locator("#btn-update-install").click();
        assert.equal(await refused, `Installer la version ${VERSION} ?\n\nUne sauvegarde complète de la base de données sera effectuée avant. ` +
            "L'installation peut prendre quelques minutes — ne fermez pas l'application.");
        assert.equal(sent("update_installer").length, 0);
        assert.equal(calls.filter((c) => c.cmd === "(events)").length, 0);

        // A download that fails: the failure is reported and the new version is still offered.
        await configureServer(server, { endpoints: { download: { status: 500, body: "paquet indisponible" } } });
        page.once("dialog", (d) => d.accept());
        await page.locator("#btn-update-install").click();
        await page.locator("#update-install-result-title").filter({ hasText: "L'installation a échoué." }).waitFor({ timeout: 120000 });
        assert.equal(await page.locator("#update-install-result").getAttribute("class"), "alert alert-error");
        const failure = await page.locator("#update-install-result-etapes li").allTextContents();
        assert.equal(failure.length, 1);
        assert.match(failure[0], /500 — paquet indisponible$/);
        assert.equal(await text(page, "update-install-result-backup"),
            "Aucune modification ne devrait avoir corrompu la base : la sauvegarde MySQL initiale est conservée.");
        assert.equal(await page.locator("#update-available").isVisible(), true);
        assert.equal(await page.locator("#update-install-progress").isVisible(), false);
        assert.equal(await page.locator("#btn-update-install").isEnabled(), true);
        assert.equal(await text(page, "update-version-current"), "1.4.2");
        await configureServer(server, { endpoints: { download } });

        // Every width the bar takes while the installation runs.
        await page.evaluate(() => {
            window.__widths = [];
            const fill = document.getElementById("update-progress-fill");
            new MutationObserver(() => window.__widths.push(fill.style.width))
                .observe(fill, { attributes: true, attributeFilter: ["style"] });
        });
        page.once("dialog", (d) => d.accept());
        await page.locator("#btn-update-install").click();
        await page.locator("#update-install-progress").waitFor();
        assert.equal(await page.locator("#btn-update-install").isDisabled(), true);
        assert.equal(await page.locator("#btn-update-check").isDisabled(), true);
        await page.locator("#update-install-result").waitFor({ timeout: 120000 });

        const title = await text(page, "update-install-result-title");
        assert.match(title, new RegExp(`^Version ${VERSION.replace(/\./g, "\\.")} installée en \\d+\\.\\d s\\.$`),
            title + " " + await text(page, "update-install-result-etapes"));
        assert.equal(await page.locator("#update-install-result").getAttribute("class"), "alert alert-success");
        assert.ok(await page.locator("#update-install-result-etapes li").count() > 0);
        assert.match(await text(page, "update-install-result-backup"), /^Sauvegarde MySQL conservée ici : \/.+/);
        assert.equal(await text(page, "update-version-current"), VERSION);
        assert.equal(await page.locator("#update-available").isVisible(), false);
        assert.equal(await page.locator("#update-uptodate").isVisible(), true);
        assert.equal(await page.locator("#update-install-progress").isVisible(), false);
        assert.equal(await page.locator("#btn-update-check").isEnabled(), true);
        assert.match(fs.readFileSync(path.join(w.inst.htdocs, "index.html"), "utf8"), /version 2\.0\.0/);

        // A subscription was made just for each installation, and the bar moved forward.
        const order = calls.map((c) => c.cmd);
        const subscriptions = order.flatMap((c, i) => (c === "(events)" ? [i] : []));
        assert.equal(subscriptions.length, 2);
        for (const i of subscriptions) assert.equal(order[i + 1], "update_installer");
        assert.equal(sent("update_installer").length, 2);
        for (const call of sent("update_installer")) assert.deepEqual(call.args, { version: VERSION, checksumZip: "sha256:" + digest });
        const widths = (await page.evaluate(() => window.__widths)).map((x) => parseFloat(x));
        assert.equal(widths[0], 0);
        const moves = widths.slice(1);
        assert.ok(moves.length >= 10, JSON.stringify(widths));
        for (let i = 1; i < moves.length; i++) assert.ok(moves[i] >= moves[i - 1], JSON.stringify(widths));
        assert.ok(moves.some((x) => x > 35 && x < 60), JSON.stringify(widths));
        assert.ok(moves.at(-1) >= 92, JSON.stringify(widths));

        // A check by hand, then a change of key that goes back to the setup card.
        const checks = sent("update_verifier").length;
        await page.locator("#btn-update-check").click();
        await page.waitForFunction(() => document.getElementById("update-feedback").className === "feedback");
        assert.equal(sent("update_verifier").length, checks + 1);
        assert.equal(await page.locator("#update-install-result").isVisible(), false);
        await page.locator("#btn-update-edit").click();
        assert.equal(await page.locator("#update-setup").isVisible(), true);
        assert.equal(await page.locator("#update-configured").isVisible(), false);
        assert.equal(await page.locator("#update-setup-key").inputValue(), "");
        assert.equal(await text(page, "update-setup-feedback"),
            "Saisissez la nouvelle clé puis validez. Elle ne sera enregistrée qu'après vérification réussie auprès du serveur.");
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});
