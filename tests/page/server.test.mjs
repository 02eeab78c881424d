// The overview's port card, the server panel and the log clean-up, against the real lighttpd.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { world, openPage, waitFor, portOpen } from "./lib.mjs";

const MiB = 1024 * 1024;
const text = (page, id) => page.locator("#" + id).textContent();

// Answers the next dialog, and keeps its message.
function answerDialog(page, accept, promptText) {
    return new Promise((resolve) => {
        page.once("dialog", async (d) => {
            const message = d.message();
            if (accept) await d.accept(promptText); else await d.dismiss();
            resolve(message);
        });
    });
}

test("port card: a non-conforming lighttpd.conf is reported and repaired by \"Restaurer à 8765\"", async (t) => {
    const cases = [
        { name: "port 8080", portLine: "server.port = 8080", shown: "8080", reason: "" },
        { name: "no directive", portLine: null, shown: "absent", reason: " (Directive `server.port` introuvable.)" },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const w = await world({ server: true, installOptions: { portLine: c.portLine } });
            try {
                const { page, sent, problems } = await openPage(w.context, w.harness.admin);
                await page.locator("#port-alert").filter({ hasText: "Port modifié" }).waitFor({ timeout: 15000 });
                assert.equal(await text(page, "port-actuel"), c.shown);
                assert.match(await page.locator("#port-actuel").getAttribute("class"), /stat-value--alert/);
                assert.equal(await text(page, "port-url"), "http://127.0.0.1:8765");
                assert.equal(await text(page, "port-chemin"), w.inst.conf);
                assert.equal(await page.locator("#port-alert").getAttribute("class"), "alert alert-warning");
                assert.equal(await text(page, "port-alert"),
                    `⚠️ Port modifié — la configuration indique ${c.shown} au lieu de 8765${c.reason}. ` +
                    "Tant que ce n'est pas corrigé, les postes clients ne pourront pas joindre ce serveur. " +
                    "Cliquez sur « Restaurer à 8765 » pour réécrire le fichier et redémarrer lighttpd.");
                assert.deepEqual(await page.locator("#port-alert code").allTextContents(), [c.shown, "8765"]);
                assert.equal(await text(page, "server-badge"), "SERVEUR INACTIF");
                const restore = page.locator("#btn-port-restaurer");
                assert.equal(await restore.isVisible(), true);

                // Refused: nothing is sent.
                const refused = answerDialog(page, false);
                await restore.click();
                assert.match(await refused, /^Réécrire lighttpd.conf pour remettre le port à 8765/);
                assert.equal(sent("restaurer_port_conf").length, 0);

                // Accepted: the file is rewritten, the server restarted on 8765.
                const accepted = answerDialog(page, true);
                await restore.click();
                await accepted;
                await page.locator("#port-feedback").filter({ hasText: "Port restauré" }).waitFor({ timeout: 20000 });
                assert.equal(await text(page, "port-feedback"), "Port restauré à 8765 et serveur redémarré.");
                assert.equal(await page.locator("#port-feedback").getAttribute("class"), "feedback feedback--success");
                assert.equal(await text(page, "port-alert"), "Port conforme : 8765. Aucune action requise.");
                assert.equal(await page.locator("#port-alert").getAttribute("class"), "alert alert-success");
                assert.doesNotMatch(await page.locator("#port-actuel").getAttribute("class"), /stat-value--alert/);
                assert.equal(await text(page, "port-actuel"), "8765");
                assert.equal(await restore.isVisible(), false);
                assert.equal(await page.locator("#btn-port-refresh").isEnabled(), true);
                assert.match(fs.readFileSync(w.inst.conf, "utf8"), /^server\.port {16}= 8765$/m);
                await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor();
                assert.equal(await portOpen(), true);
                assert.deepEqual(problems, []);
            } finally {
                await w.scope.close();
            }
        });
    }
});

test("server panel: Arrêter (refused, then accepted), Démarrer and Redémarrer change the server's state", async () => {
    const w = await world({ server: true });
    try {
        const { page, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="serveur"]').click();
        assert.equal(await text(page, "serveur-status-text"), "Serveur actif");
        assert.equal(await text(page, "serveur-status-sub"), "Le serveur Orvalis fonctionne normalement.");

        const refused = answerDialog(page, false);
        await page.locator("#btn-stop").click();
        assert.equal(await refused, "Voulez-vous vraiment arrêter le serveur ? Les utilisateurs connectés seront déconnectés.");
        assert.equal(sent("arreter_serveur").length, 0);
        assert.equal(await text(page, "serveur-feedback"), "");
        assert.equal(await portOpen(), true);

        const accepted = answerDialog(page, true);
        await page.locator("#btn-stop").click();
        await accepted;
        await page.locator("#serveur-feedback").filter({ hasText: "Serveur arrêté." }).waitFor({ timeout: 15000 });
        assert.equal(await page.locator("#serveur-feedback").getAttribute("class"), "feedback feedback--success");
        assert.equal(await portOpen(), false);
        await page.locator("#serveur-status-text").filter({ hasText: "Serveur arrêté" }).waitFor();
        assert.equal(await page.locator("#serveur-dot").getAttribute("class"), "status-dot status-dot--inactive");
        assert.equal(await page.locator("#btn-start").isEnabled(), true);

        await page.locator("#btn-start").click();
        await page.locator("#serveur-feedback").filter({ hasText: "Serveur démarré." }).waitFor({ timeout: 15000 });
        // The start is not waited for; the poll shows the server once it answers.
        await page.locator("#serveur-status-text").filter({ hasText: "Serveur actif" }).waitFor({ timeout: 10000 });
        assert.equal(await portOpen(), true);
        const before = w.inst.serverPids();
        assert.equal(before.length, 1);

        const restart = answerDialog(page, true);
        await page.locator("#btn-restart").click();
        assert.equal(await restart, "Redémarrer le serveur ? Brève coupure de quelques secondes pour les utilisateurs.");
        await page.locator("#serveur-feedback").filter({ hasText: "Redémarrage du serveur…" }).waitFor();
        assert.equal(await page.locator("#btn-restart").isDisabled(), true);
        await page.locator("#serveur-feedback").filter({ hasText: "Serveur redémarré." }).waitFor({ timeout: 20000 });
        await page.locator("#serveur-status-text").filter({ hasText: "Serveur actif" }).waitFor();
        const after = w.inst.serverPids();
        assert.equal(after.length, 1);
        assert.notEqual(after[0], before[0]);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

// 25 log files (4 above 10 MiB, one of them where the harness cannot delete it), other files
// that are not logs, and a name that holds mark-up.
function makeLogTree(inst, base) {
    const logs = inst.logs;
    const sized = (p, size) => {
        fs.mkdirSync(path.dirname(p), { recursive: true });
        const fd = fs.openSync(p, "w");
        fs.ftruncateSync(fd, size);
        fs.closeSync(fd);
    };
    sized(path.join(logs, "access.log"), 15 * MiB);
    sized(path.join(logs, "php", "ERROR.LOG"), 12 * MiB);
    sized(path.join(inst.htdocs, "app", "debug.log"), 11 * MiB);
    sized(path.join(logs, "locked", "archive.log"), 20 * MiB);
    for (let i = 0; i < 20; i++) sized(path.join(logs, "small", `app-${String(i).padStart(2, "0")}.log`), 1000 + i * 10);
    sized(path.join(logs, "small", "<img src=x onerror=window.__injected=1>.log"), 5 * 1024);
    sized(path.join(logs, "rotated.log.1"), 30 * MiB);
    sized(path.join(logs, "exact.txt"), 11 * MiB);
    return path.join(logs, "locked");
}

test("log clean-up: 25 files analysed, the large ones deleted, one that cannot be reported", async () => {
    let locked;
    const w = await world({
        server: true,
        installOptions: { errorLog: "/dev/null" },
        prepare: (inst) => { locked = makeLogTree(inst); },
        // The folder is read-only for the harness alone, in a mount namespace of its own.
        wrap: () => ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"', "sh", locked],
    });
    try {
        const { page, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#port-alert").filter({ hasText: "Port conforme" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="bdd"]').click();
        assert.equal(await page.locator("#btn-clean-logs").isDisabled(), true);
        assert.equal(sent("scanner_logs").length, 0);

        await page.locator("#btn-scan-logs").click();
        await page.locator("#logs-feedback").filter({ hasText: "à nettoyer" }).waitFor({ timeout: 15000 });
        assert.equal(await text(page, "logs-feedback"), "4 fichier(s) à nettoyer — 58.0 Mo récupérable(s).");
        assert.equal(await page.locator("#logs-feedback").getAttribute("class"), "feedback feedback--info");
        assert.deepEqual(await page.locator("#logs-summary .stat-label").allTextContents(),
            ["Fichiers de journal", "Espace total", "> 10 MB", "Récupérable"]);
        const values = await page.locator("#logs-summary .stat-value").allTextContents();
        assert.equal(values[0], "25");
        assert.equal(values[2], "4");
        assert.equal(values[3], "58.0 Mo");
        assert.equal(await page.locator("#logs-summary .stat-value--alert").count(), 2);

        const rows = page.locator("#logs-list tbody tr");
        assert.equal(await rows.count(), 20);
        assert.equal(await page.locator("#logs-list tbody tr.logs-row--alert").count(), 4);
        const paths = await page.locator("#logs-list .logs-path").allTextContents();
        assert.deepEqual(paths.slice(0, 4),
            ["logs/locked/archive.log", "logs/access.log", "logs/php/ERROR.LOG", "htdocs/app/debug.log"]);
        assert.equal(paths[4], "logs/small/<img src=x onerror=window.__injected=1>.log");
        assert.deepEqual((await page.locator("#logs-list .logs-size").allTextContents()).slice(0, 5),
            ["Taille", "20.0 Mo", "15.0 Mo", "12.0 Mo", "11.0 Mo"]);
        assert.equal(await page.locator("#logs-list p.hint").textContent(), "+ 5 autre(s) fichier(s) plus petit(s) non affichés.");
        assert.equal(await page.locator("#logs-list img").count(), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);
        assert.equal(await page.locator("#btn-clean-logs").isEnabled(), true);

        const refused = answerDialog(page, false);
        await page.locator("#btn-clean-logs").click();
        assert.equal(await refused, "Voulez-vous vraiment supprimer les fichiers de journal de plus de 10 MB ? Cette action est irréversible.");
        assert.equal(sent("nettoyer_logs").length, 0);

        const accepted = answerDialog(page, true);
        await page.locator("#btn-clean-logs").click();
        await accepted;
        await page.locator("#logs-feedback").filter({ hasText: "supprimé(s)" }).waitFor({ timeout: 15000 });
        assert.equal(await text(page, "logs-feedback"),
            "3 fichier(s) supprimé(s), 38.0 Mo libéré(s). 1 fichier(s) n'ont pas pu être supprimé(s).");
        assert.equal(await page.locator("#logs-feedback").getAttribute("class"), "feedback feedback--error");
        // The follow-up scan shows what is left.
        assert.equal((await page.locator("#logs-summary .stat-value").allTextContents())[0], "22");
        assert.equal(await rows.count(), 20);
        assert.equal(await page.locator("#logs-list tbody tr.logs-row--alert").count(), 1);
        assert.equal(await page.locator("#btn-scan-logs").isEnabled(), true);
        assert.equal(await page.locator("#btn-clean-logs").isEnabled(), true);
        assert.equal(fs.existsSync(path.join(w.inst.logs, "access.log")), false);
        assert.equal(fs.existsSync(path.join(locked, "archive.log")), true);
        assert.equal(fs.existsSync(path.join(w.inst.logs, "rotated.log.1")), true);
        assert.equal(fs.readdirSync(path.join(w.inst.logs, "small")).length, 21);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});
