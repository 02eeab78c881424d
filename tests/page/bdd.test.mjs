// Backups and settings: "Sauvegarder maintenant" with the private MariaDB, the backup list, and
// the settings saved and read back.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { world, openPage, tmpDir, needsDb, writeConnectPhp, freshDatabase, rootSql } from "./lib.mjs";

const env = process.env;

const text = (page, id) => page.locator("#" + id).textContent();
test("backup now: the encrypted file is written, reported and listed", { skip: needsDb }, async () => {
    const w = await world({ server: true, prepare: (inst) => writeConnectPhp(inst, process.env.ORVALIS_TEST_DB_NAME) });
    try {
        const { page, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="bdd"]').click();
        const folder = path.join(w.folders.documents, "Orvalis", "backups");
        assert.equal(await text(page, "backup-dir"), folder);
        await page.locator("#restore-list").filter({ hasText: "Aucune sauvegarde disponible." }).waitFor();

        await page.locator("#btn-backup").click();
        await page.locator("#backup-feedback").filter({ hasText: "Sauvegarde réussie" }).waitFor({ timeout: 30000 });
        const message = await text(page, "backup-feedback");
        const m = message.match(/^Sauvegarde réussie : ([\d.]+ (?:o|Ko|Mo)) en (\d+\.\d)s\. Fichier : (.+)$/);
        assert.ok(m, message);
        const file = m[3];
        assert.equal(path.dirname(file), folder);
        assert.match(path.basename(file), /^backup_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}\.sql\.enc$/);
        assert.equal(fs.readFileSync(file).subarray(0, 8).toString(), "OVDBKP01");
        assert.equal(await page.locator("#backup-feedback").getAttribute("class"), "feedback feedback--success");
        assert.equal(await page.locator("#btn-backup").isEnabled(), true);

        // The list is read again and shows the new file.
        const item = page.locator("#restore-list .restore-item");
        await item.first().waitFor();
        assert.equal(await item.count(), 1);
        assert.match(await item.locator("strong").textContent(), /^Sauvegarde du .+/);
        assert.equal(await item.locator(".hint").textContent(), `${m[1]} — ${path.basename(file)}`);
        const button = item.locator("button");
        assert.equal(await button.textContent(), "Restaurer");
        assert.equal(await button.getAttribute("data-restore"), file);
        assert.equal("Sauvegarde du " + await button.getAttribute("data-date"), await item.locator("strong").textContent());
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("settings: a folder chosen and a schedule saved are read back; unsaved changes are not kept", async () => {
    const chosen = tmpDir("orv-chosen-");
    const w = await world({ extra: ["--pick-folder", chosen] });
    try {
        const open = async () => {
            const p = await openPage(w.context, w.harness.admin);
            await p.page.locator('.tab[data-tab="config"]').click();
            await p.page.waitForFunction(() => document.getElementById("params-backup-dir").textContent !== "—");
            return p;
        };
        const defaultFolder = path.join(w.folders.documents, "Orvalis", "backups");
        let { page, sent, problems } = await open();
        assert.equal(await text(page, "params-backup-dir"), defaultFolder);
        assert.equal(await page.locator("#params-schedule-enabled").isChecked(), false);
        assert.equal(await page.locator("#params-schedule-time").inputValue(), "19:00");
        const checkedDays = () => page.evaluate(() => Array.from(document.querySelectorAll(".params-day"), (c) => c.checked));
        const setDays = async (wanted) => {
            for (let i = 0; i < 7; i++) await page.locator(".params-day").nth(i).setChecked(wanted(i));
        };
        assert.deepEqual(await checkedDays(), [true, true, true, true, true, false, false]);

        await page.locator("#btn-params-choisir-dossier").click();
        await page.locator("#params-feedback").filter({ hasText: "Dossier sélectionné." }).waitFor();
        assert.equal(await text(page, "params-feedback"), "Dossier sélectionné. N'oubliez pas d'enregistrer.");
        assert.equal(await text(page, "params-backup-dir"), chosen);
        assert.equal(sent("choisir_dossier_sauvegarde").at(-1).args.actuel, null);
        await page.locator("#params-schedule-enabled").check();
        await page.locator("#params-schedule-time").fill("07:30");
        await setDays((i) => i >= 5);
        await page.locator("#btn-params-save").click();
        await page.locator("#params-feedback").filter({ hasText: "Paramètres enregistrés." }).waitFor();
        assert.deepEqual(sent("params_sauvegarder").at(-1).args.cfg,
            { backup_dir: chosen, schedule: { enabled: true, time: "07:30", days: [5, 6] } });
        const saved = JSON.parse(fs.readFileSync(path.join(w.folders.config, "params.json"), "utf8"));
        assert.equal(saved.backup_dir, chosen);
        assert.deepEqual(saved.schedule, { enabled: true, time: "07:30", days: [5, 6] });
        await page.close();

        // A new page load shows what was saved; a reset that is not saved changes nothing.
        ({ page, sent, problems } = await open());
        await page.waitForFunction(() => document.getElementById("params-schedule-enabled").checked);
        assert.equal(await text(page, "params-backup-dir"), chosen);
        assert.equal(await text(page, "backup-dir"), chosen);
        assert.equal(await page.locator("#params-schedule-time").inputValue(), "07:30");
        assert.deepEqual(await checkedDays(), [false, false, false, false, false, true, true]);
        await page.locator("#btn-params-reset-dossier").click();
        assert.equal(await text(page, "params-feedback"), "Dossier réinitialisé. N'oubliez pas d'enregistrer.");
        await page.close();

        ({ page, sent, problems } = await open());
        await page.waitForFunction(() => document.getElementById("params-schedule-enabled").checked);
        assert.equal(await text(page, "params-backup-dir"), chosen);

        // Reset and saved, with an empty time and no day: the defaults go out.
        await page.locator("#btn-params-reset-dossier").click();
        await page.locator("#params-schedule-time").fill("");
        await setDays(() => false);
        await page.locator("#btn-params-save").click();
        await page.locator("#params-feedback").filter({ hasText: "Paramètres enregistrés." }).waitFor();
        assert.deepEqual(sent("params_sauvegarder").at(-1).args.cfg,
            { backup_dir: null, schedule: { enabled: true, time: "19:00", days: [] } });
        await page.waitForFunction((d) => document.getElementById("params-backup-dir").textContent === d, defaultFolder);
        assert.equal(await text(page, "backup-dir"), defaultFolder);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
        fs.rmSync(chosen, { recursive: true, force: true });
    }
});

// Answers the dialogs one after the other, as listed ({ accept, text }), keeping their messages.
function dialogs(page, answers) {
    const seen = [];
    const handler = async (d) => {
        seen.push({ type: d.type(), message: d.message() });
        const a = answers.shift();
        if (!a || !a.accept) await d.dismiss(); else await d.accept(a.text);
    };
    page.on("dialog", handler);
    return { seen, off: () => page.off("dialog", handler) };
}

test("restore: a backup replaces the database; without a practice code the page asks for it", { skip: needsDb }, async () => {
    let database;
    const w = await world({ server: true, prepare: (inst, base, scope) => {
        database = freshDatabase(scope);
        writeConnectPhp(inst, database);
    } });
    const sql = (q) => rootSql(["-B", "-N", database, "-e", q]).toString().trim();
    try {
        const { page, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="bdd"]').click();
        await page.locator("#btn-backup").click();
        await page.locator("#backup-feedback").filter({ hasText: "Sauvegarde réussie" }).waitFor({ timeout: 30000 });
        const items = page.locator("#restore-list .restore-item");
        await items.first().waitFor();
        const backupFile = await items.first().locator("button").getAttribute("data-restore");
        const date = await items.first().locator("button").getAttribute("data-date");
        sql("INSERT INTO patients (nom) VALUES ('Après la sauvegarde')");

        // Refused, then accepted: the database comes back as it was, with a safety backup first.
        let d = dialogs(page, [{ accept: false }, { accept: true }]);
        await items.first().locator("button").click();
        assert.equal(sent("restaurer_bdd").length, 0);
        await items.first().locator("button").click();
        await page.locator("#restore-feedback").filter({ hasText: "Restauration réussie" }).waitFor({ timeout: 30000 });
        d.off();
        assert.deepEqual(d.seen.map((x) => x.message), Array(2).fill(
            `Les données du ${date} vont remplacer la base actuelle.\n\n` +
            "Une sauvegarde de sécurité sera créée automatiquement avant l'opération.\n\nContinuer ?"));
        const m = (await page.locator("#restore-feedback").textContent())
            .match(/^Restauration réussie en \d+\.\ds\. Sauvegarde de sécurité : (.+)$/);
        assert.ok(m);
        assert.match(path.basename(m[1]), /^avant_restauration_.+\.sql\.enc$/);
        assert.deepEqual(sent("restaurer_bdd")[0].args, { fichier: backupFile, codeAppManuel: null });
        assert.equal(sql("SELECT COUNT(*) FROM patients WHERE nom = 'Après la sauvegarde'"), "0");
        await page.waitForFunction(() => document.querySelectorAll("#restore-list .restore-item").length === 2);
        const listed = await page.locator("#restore-list button").evaluateAll((bs) => bs.map((b) => b.getAttribute("data-restore")));
        assert.ok(listed.includes(m[1]), JSON.stringify(listed));
        assert.equal(await page.locator("#btn-backup").isEnabled(), true);

        // The practice code is gone from the database: the page asks for it.
        sql("UPDATE cabinet SET code_app = NULL");
        const restoreBackup = page.locator(`#restore-list button[data-restore="${backupFile}"]`);
        const PROMPT = "La base locale est vide. Saisissez le code cabinet utilisé pour chiffrer cette sauvegarde :";
        const cases = [
            { answer: { accept: false }, feedback: /^Restauration annulée\.$/, level: "info" },
            { answer: { accept: true, text: "   " }, feedback: /^Restauration annulée\.$/, level: "info" },
            { answer: { accept: true, text: " CODE-FAUX " }, feedback: /^Erreur : .+/, level: "error" },
            { answer: { accept: true, text: ` ${env.ORVALIS_TEST_DB_CODE_APP} ` }, feedback: /^Restauration réussie en \d+\.\ds\.$/, level: "success" },
        ];
        for (const c of cases) {
            const before = sent("restaurer_bdd").length;
            d = dialogs(page, [{ accept: true }, c.answer]);
            await restoreBackup.click();
            await page.waitForFunction(() => !document.querySelector("#btn-backup").disabled &&
                !/en cours/.test(document.getElementById("restore-feedback").textContent), null, { timeout: 30000 });
            d.off();
            assert.deepEqual(d.seen.map((x) => x.type), ["confirm", "prompt"], JSON.stringify(c.answer));
            assert.equal(d.seen[1].message, PROMPT);
            assert.match(await page.locator("#restore-feedback").textContent(), c.feedback);
            assert.equal(await page.locator("#restore-feedback").getAttribute("class"), "feedback feedback--" + c.level);
            const calls = sent("restaurer_bdd").slice(before);
            const typed = c.answer.text && c.answer.text.trim();
            assert.deepEqual(calls.map((x) => x.args.codeAppManuel), typed ? [null, typed] : [null]);
        }
        // The backup's own code came back with its data.
        assert.equal(sql("SELECT code_app FROM cabinet"), env.ORVALIS_TEST_DB_CODE_APP);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("a backup whose name holds quotes and mark-up is listed as text and passed back unchanged", async () => {
    const w = await world({ server: true });
    try {
        const folder = path.join(w.folders.documents, "Orvalis", "backups");
        fs.mkdirSync(folder, { recursive: true });
        const name = `backup_<img src=x onerror=window.__injected=1> "guillemets" & 'apostrophes'.sql.enc`;
        const file = path.join(folder, name);
        fs.writeFileSync(file, "OVDBKP01 pas une vraie sauvegarde");
        const { page, sent, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="bdd"]').click();
        const item = page.locator("#restore-list .restore-item");
        await item.first().waitFor();
        assert.equal(await item.count(), 1);
        assert.equal(await item.locator(".hint").textContent(), `${fs.statSync(file).size} o — ${name}`);
        assert.equal(await item.locator("button").getAttribute("data-restore"), file);

        page.once("dialog", (d) => d.accept());
        await item.locator("button").click();
        await page.locator("#restore-feedback").filter({ hasText: "Erreur : " }).waitFor({ timeout: 30000 });
        assert.equal(sent("restaurer_bdd")[0].args.fichier, file);
        assert.equal(await page.locator("#restore-feedback").getAttribute("class"), "feedback feedback--error");
        assert.equal(await page.locator("#btn-backup").isEnabled(), true);
        assert.equal(await item.locator("button").isEnabled(), true);
        assert.equal(await page.locator("main img").count(), 0);
        assert.equal(await page.evaluate(() => window.__injected), undefined);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});

test("a backup that ends during a restore relists the backups with their buttons still disabled", { skip: needsDb }, async () => {
    const w = await world({ server: true, prepare: (inst) => writeConnectPhp(inst, process.env.ORVALIS_TEST_DB_NAME) });
    try {
        const folder = path.join(w.folders.documents, "Orvalis", "backups");
        fs.mkdirSync(folder, { recursive: true });
        fs.writeFileSync(path.join(folder, "backup_2020-01-01_10-00.sql.enc"), "OVDBKP01 pas une vraie sauvegarde");
        const { page, problems } = await openPage(w.context, w.harness.admin);
        await page.locator("#server-badge").filter({ hasText: "SERVEUR ACTIF" }).waitFor({ timeout: 15000 });
        await page.locator('.tab[data-tab="bdd"]').click();
        const buttons = page.locator("#restore-list .restore-item button");
        await buttons.first().waitFor();

        // The backup and the restore are held on their way to the native side, so that the backup
        // ends while the restore is still running.
        const held = {};
        await page.route("**/invoke", (route) => {
            const { cmd } = JSON.parse(route.request().postData());
            if (cmd === "sauvegarder_bdd" || cmd === "restaurer_bdd") held[cmd] = route;
            else route.continue();
        });
        await page.locator("#btn-backup").click();
        await page.waitForFunction(() => document.getElementById("backup-feedback").textContent !== "");
        page.once("dialog", (d) => d.accept());
        await buttons.first().click();
        await page.locator("#restore-feedback").filter({ hasText: "Restauration en cours" }).waitFor();
        assert.ok(held.sauvegarder_bdd && held.restaurer_bdd);

        await held.sauvegarder_bdd.continue();
        await page.locator("#backup-feedback").filter({ hasText: "Sauvegarde réussie" }).waitFor({ timeout: 30000 });
        await page.waitForFunction(() => document.querySelectorAll("#restore-list .restore-item").length === 2);
        assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => b.disabled)), [true, true]);

        await held.restaurer_bdd.continue();
        await page.locator("#restore-feedback").filter({ hasText: "Erreur : " }).waitFor({ timeout: 30000 });
        assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => b.disabled)), [false, false]);
        assert.equal(await page.locator("#btn-backup").isEnabled(), true);
        assert.deepEqual(problems, []);
    } finally {
        await w.scope.close();
    }
});
