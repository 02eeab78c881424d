"use strict";
// Orvalis Manager page: normal mode (the way to the practice application) and administration
// mode (index.html?mode=admin). Every value from the native side goes into the page as text.

const PORT_SERVEUR = 8765;
const MODE_ADMIN = new URLSearchParams(window.location.search).get("mode") === "admin";
const INTERVAL_REFRESH_MS = 3000;
// The installation folder with its final separator, cut from the front of displayed paths. The
// build's default; the port check names the installation's own lighttpd.conf, which gives the
// folder actually in use (see afficherRapportPortConf).
let RACINE_SERVEUR = "/opt/orvalis/";
const SUFFIXE_CONF = "conf/lighttpd.conf";

// The shell's bridge, taken once when the script loads.
const pont = window.orvalis || null;

let etatInit = null;
let intervalRefresh = null;
let paramsCharges = null;
let dernierCheckUpdate = null;
// True while a restore runs: a list rebuilt meanwhile (after a backup) keeps its buttons disabled.
let restaurationEnCours = false;

// ---------------------------------------------------------------------------------------------
// Bridge

function invoke(commande, args) {
    if (!pont || typeof pont.invoke !== "function") {
        return Promise.reject("Pont vers l'application indisponible.");
    }
    return args === undefined ? pont.invoke(commande) : pont.invoke(commande, args);
}

function listen(evenement, handler) {
    if (!pont || typeof pont.listen !== "function") {
        return Promise.reject("Pont vers l'application indisponible.");
    }
    return pont.listen(evenement, handler);
}

// The text of a failed call: the shells reject with the error text itself.
function texteErreur(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
}

// ---------------------------------------------------------------------------------------------
// Shared functions

function formatTaille(octets) {
    let n = Number(octets);
    if (!Number.isFinite(n) || n < 0) n = 0;
    const k = 1024;
    if (n < k) return `${n} o`;
    if (n < k * k) return `${(n / k).toFixed(1)} Ko`;
    if (n < k * k * k) return `${(n / (k * k)).toFixed(1)} Mo`;
    return `${(n / (k * k * k)).toFixed(2)} Go`;
}

function cheminCourt(chemin) {
    const texte = chemin == null ? "" : String(chemin);
    return texte.startsWith(RACINE_SERVEUR) ? texte.slice(RACINE_SERVEUR.length) : texte;
}

function escapeHtml(valeur) {
    return (valeur == null ? "" : String(valeur))
        .replace(/&/g, "&amp;")
        .replace(/</g, "&lt;")
        .replace(/>/g, "&gt;")
        .replace(/"/g, "&quot;")
        .replace(/'/g, "&#39;");
}

// Milliseconds shown in seconds with one decimal.
function enSecondes(ms) {
    const n = Number(ms);
    return (Number.isFinite(n) ? n / 1000 : 0).toFixed(1);
}

function texte(valeur) {
    return valeur == null ? "" : String(valeur);
}

function el(id) {
    return document.getElementById(id);
}

// Builds an element with a class and a text content.
function creer(tag, classe, contenu) {
    const e = document.createElement(tag);
    if (classe) e.className = classe;
    if (contenu !== undefined) e.textContent = texte(contenu);
    return e;
}

function setTexte(id, valeur) {
    const e = el(id);
    if (e) e.textContent = texte(valeur);
}

function setCache(id, cache) {
    const e = el(id);
    if (e) e.hidden = cache;
}

function setDesactive(id, desactive) {
    const e = el(id);
    if (e) e.disabled = desactive;
}

function setFeedback(id, message, niveau) {
    const e = el(id);
    if (!e) return;
    e.textContent = texte(message);
    e.className = "feedback feedback--" + texte(niveau);
}

function setFeedbackPort(message, niveau) {
    const e = el("port-feedback");
    if (!e) return;
    e.textContent = texte(message);
    e.className = niveau ? "feedback feedback--" + niveau : "feedback";
}
function setFeedbackServeur(message, niveau) { setFeedback("serveur-feedback", message, niveau); }
function setFeedbackLogs(message, niveau) { setFeedback("logs-feedback", message, niveau); }
function setFeedbackBackup(message, niveau) { setFeedback("backup-feedback", message, niveau); }
function setFeedbackRestore(message, niveau) { setFeedback("restore-feedback", message, niveau); }
function setFeedbackParams(message, niveau) { setFeedback("params-feedback", message, niveau); }
function setFeedbackUpdateSetup(message, niveau) { setFeedback("update-setup-feedback", message, niveau); }

// Binds a button's click to an action; nothing when the button is missing.
function surClic(id, action) {
    const btn = el(id);
    if (btn) btn.addEventListener("click", () => { action(); });
}

function attendre(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------------------------------------
// Tabs

function configurerVisibiliteOnglets() {
    document.querySelectorAll("[data-normal-only]").forEach((e) => {
        if (MODE_ADMIN) {
            e.hidden = true;
            e.classList.remove("tab--active", "panel--active");
        } else {
            e.hidden = false;
        }
    });
    document.querySelectorAll("[data-admin-only]").forEach((e) => {
        if (!MODE_ADMIN) {
            e.hidden = true;
            e.classList.remove("tab--active", "panel--active");
        } else if (!e.hasAttribute("data-server-only")) {
            e.hidden = false;
        }
    });
    const premier = Array.from(document.querySelectorAll(".tab")).find((t) => !t.hidden);
    if (premier) activerOnglet(premier);
}

function activerOnglet(onglet) {
    document.querySelectorAll(".tab").forEach((t) => t.classList.remove("tab--active"));
    document.querySelectorAll(".panel").forEach((p) => p.classList.remove("panel--active"));
    onglet.classList.add("tab--active");
    const panneau = el("panel-" + onglet.getAttribute("data-tab"));
    if (panneau) panneau.classList.add("panel--active");
}

function initOnglets() {
    document.querySelectorAll(".tab").forEach((t) => {
        t.addEventListener("click", () => activerOnglet(t));
    });
}

// ---------------------------------------------------------------------------------------------
// Status

const BADGES = {
    client: ["POSTE CLIENT", "badge badge--client", "Cette machine n'est pas le serveur Orvalis."],
    actif: ["SERVEUR ACTIF", "badge badge--active", "Le serveur Orvalis fonctionne."],
    inactif: ["SERVEUR INACTIF", "badge badge--inactive", "Le serveur Orvalis ne répond pas."],
};

function appliquerBadge(libelle, classe, infobulle) {
    const badge = el("server-badge");
    if (!badge) return;
    badge.textContent = libelle;
    badge.className = classe;
    badge.title = texte(infobulle);
}

function afficherEtat(status) {
    const s = status || {};
    const serveur = s.est_serveur_legacy === true;
    setTexte("machine-hostname", s.hostname);
    setTexte("machine-ip", "IP : " + texte(s.ip_locale));

    const cle = !serveur ? "client" : s.lighttpd_actif === true ? "actif" : "inactif";
    appliquerBadge(...BADGES[cle]);

    document.querySelectorAll("[data-server-only]").forEach((e) => {
        e.hidden = !(serveur && (MODE_ADMIN || !e.hasAttribute("data-admin-only")));
    });

    if (MODE_ADMIN) {
        majVueEnsemble(s);
        majPanelServeur(s);
    }
}

function afficherErreurInit(erreur) {
    appliquerBadge("ERREUR", "badge badge--inactive", texteErreur(erreur));
}

async function initialiser() {
    try {
        const status = await invoke("initialiser");
        etatInit = status;
        afficherEtat(status);
    } catch (e) {
        etatInit = null;
        console.error("Erreur d'initialisation :", e);
        afficherErreurInit(e);
    }
}

function demarrerRafraichissementAuto() {
    if (intervalRefresh !== null) {
        clearInterval(intervalRefresh);
        intervalRefresh = null;
    }
    intervalRefresh = setInterval(async () => {
        if (document.hidden) return;
        try {
            afficherEtat(await invoke("rafraichir_etat"));
        } catch (e) {
            console.error("Rafraîchissement échoué :", e);
        }
    }, INTERVAL_REFRESH_MS);
}

// ---------------------------------------------------------------------------------------------
// Normal mode

async function connecterAutomatiquement() {
    if (etatInit && etatInit.est_serveur_legacy === true && etatInit.lighttpd_actif === true) {
        setStatutScan("Connexion locale au serveur Orvalis…");
        const port = etatInit.port == null ? PORT_SERVEUR : etatInit.port;
        await attendre(300);
        naviguerVers(`http://127.0.0.1:${port}`);
        return;
    }
    await lancerScan();
}

function initScanReseau() {
    surClic("btn-scan", lancerScan);
}

async function lancerScan() {
    setDesactive("btn-scan", true);
    setStatutScan("Recherche du serveur Orvalis sur le réseau…");
    const liste = el("scan-results");
    if (liste) liste.replaceChildren();

    let serveurs;
    try {
        serveurs = await invoke("scanner_serveurs");
    } catch (e) {
        setStatutScan("Erreur : " + texteErreur(e));
        return;
    } finally {
        setDesactive("btn-scan", false);
    }

    if (!Array.isArray(serveurs) || serveurs.length === 0) {
        setStatutScan("Aucun serveur trouvé. Vérifiez que le serveur Orvalis est démarré puis recommencez.");
        return;
    }
    afficherResultatsScan(serveurs);
    const ip = texte(serveurs[0] && serveurs[0].ip);
    setStatutScan(`Serveur trouvé (${ip}) — connexion en cours…`);
    await attendre(400);
    naviguerVers(`http://${ip}:${PORT_SERVEUR}`);
}

function afficherResultatsScan(serveurs) {
    const liste = el("scan-results");
    if (!liste) return;
    liste.replaceChildren();
    serveurs.forEach((s, i) => {
        const item = creer("div", i === 0 ? "server-item server-item--target" : "server-item");
        item.append(
            creer("span", "server-ip", s && s.ip),
            creer("span", "server-hostname", s && s.hostname),
            creer("span", "server-marker", i === 0 ? "→ Connexion…" : ""),
        );
        liste.append(item);
    });
}

function setStatutScan(message) {
    setTexte("scan-status", message);
}

function naviguerVers(adresse) {
    window.location.href = adresse;
}

// ---------------------------------------------------------------------------------------------
// Overview

function initVueEnsemble() {
    const btn = el("btn-open-main");
    if (!btn) return;
    btn.addEventListener("click", async () => {
        try {
            await invoke("ouvrir_fenetre_principale");
        } catch (e) {
            console.error("Ouverture fenêtre principale :", e);
        }
    });
}

function majVueEnsemble(status) {
    const icone = el("overview-icon");
    if (!icone) return;
    let etat;
    if (status.est_serveur_legacy !== true) {
        etat = ["status-icon status-icon--client", "Poste client",
            "Cette machine n'héberge pas le serveur Orvalis."];
    } else if (status.lighttpd_actif === true) {
        etat = ["status-icon status-icon--active", "Serveur en fonctionnement",
            "Tout va bien — les utilisateurs peuvent se connecter."];
    } else {
        etat = ["status-icon status-icon--inactive", "Serveur arrêté",
            "Le serveur Orvalis ne répond pas. Allez dans l'onglet « Serveur » pour le démarrer."];
    }
    icone.className = etat[0];
    setTexte("overview-title", etat[1]);
    setTexte("overview-subtitle", etat[2]);
    setTexte("overview-hostname", status.hostname);
    setTexte("overview-ip", status.ip_locale);
    setTexte("overview-checked", "il y a quelques secondes");
}

// ---------------------------------------------------------------------------------------------
// Port card

function initPortConfPanel() {
    surClic("btn-port-refresh", rafraichirPortConf);
    surClic("btn-port-restaurer", restaurerPortConf);
}

async function rafraichirPortConf() {
    const carte = el("card-port-conf");
    if (!carte || carte.hidden) return;
    setFeedbackPort("Vérification du fichier de configuration…", "info");
    try {
        afficherRapportPortConf(await invoke("verifier_port_conf"));
        setFeedbackPort("", "");
    } catch (e) {
        setFeedbackPort("Erreur : " + texteErreur(e), "error");
    }
}

function code(valeur) {
    return creer("code", "", valeur);
}

function afficherRapportPortConf(rapport) {
    const r = rapport || {};
    const chemin = texte(r.chemin);
    if (chemin.endsWith("/" + SUFFIXE_CONF)) {
        RACINE_SERVEUR = chemin.slice(0, chemin.length - SUFFIXE_CONF.length);
    }
    const portAffiche = r.port_actuel == null ? "absent" : texte(r.port_actuel);
    setTexte("port-url", `http://127.0.0.1:${texte(r.port_attendu)}`);
    setTexte("port-actuel", portAffiche);
    setTexte("port-chemin", chemin);

    const actuel = el("port-actuel");
    const alerte = el("port-alert");
    if (r.conforme === true) {
        if (actuel) actuel.classList.remove("stat-value--alert");
        if (alerte) {
            alerte.className = "alert alert-success";
            alerte.textContent = `Port conforme : ${texte(r.port_attendu)}. Aucune action requise.`;
            alerte.hidden = false;
        }
        setCache("btn-port-restaurer", true);
        return;
    }
    if (actuel) actuel.classList.add("stat-value--alert");
    if (alerte) {
        alerte.className = "alert alert-warning";
        const contenu = [
            creer("strong", "", "⚠️ Port modifié"),
            " — la configuration indique ",
            code(portAffiche),
            " au lieu de ",
            code(r.port_attendu),
        ];
        if (typeof r.erreur === "string" && r.erreur !== "") contenu.push(` (${r.erreur})`);
        contenu.push(
            ". ",
            "Tant que ce n'est pas corrigé, les postes clients ne pourront pas joindre ce serveur. ",
            `Cliquez sur « Restaurer à ${texte(r.port_attendu)} » pour réécrire le fichier et redémarrer lighttpd.`,
        );
        alerte.replaceChildren(...contenu);
        alerte.hidden = false;
    }
    setCache("btn-port-restaurer", false);
}

async function restaurerPortConf() {
    if (!window.confirm("Réécrire lighttpd.conf pour remettre le port à 8765 et redémarrer le serveur ? Brève coupure de quelques secondes pour les utilisateurs.")) {
        return;
    }
    setDesactive("btn-port-restaurer", true);
    setDesactive("btn-port-refresh", true);
    setFeedbackPort("Restauration en cours, redémarrage du serveur…", "info");
    try {
        const rapport = await invoke("restaurer_port_conf");
        afficherRapportPortConf(rapport);
        if (rapport && rapport.conforme === true) {
            setFeedbackPort("Port restauré à 8765 et serveur redémarré.", "success");
        } else {
            setFeedbackPort("La restauration n'a pas pris effet — vérifiez le fichier manuellement.", "error");
        }
        try {
            afficherEtat(await invoke("rafraichir_etat"));
        } catch (e) {
            console.error("Refresh post-restore :", e);
        }
    } catch (e) {
        setFeedbackPort("Erreur : " + texteErreur(e), "error");
    } finally {
        setDesactive("btn-port-restaurer", false);
        setDesactive("btn-port-refresh", false);
    }
}

// ---------------------------------------------------------------------------------------------
// Server panel

const ACTIONS_SERVEUR = {
    "btn-start": ["demarrer_serveur", "Démarrage du serveur…", "Serveur démarré.", null],
    "btn-stop": ["arreter_serveur", "Arrêt du serveur…", "Serveur arrêté.",
        "Voulez-vous vraiment arrêter le serveur ? Les utilisateurs connectés seront déconnectés."],
    "btn-restart": ["redemarrer_serveur", "Redémarrage du serveur…", "Serveur redémarré.",
        "Redémarrer le serveur ? Brève coupure de quelques secondes pour les utilisateurs."],
};

function initServeurPanel() {
    for (const [id, action] of Object.entries(ACTIONS_SERVEUR)) surClic(id, () => actionServeur(...action));
}

async function actionServeur(commande, texteEnCours, texteSucces, confirmation) {
    if (confirmation && !window.confirm(confirmation)) return;
    setFeedbackServeur(texteEnCours, "info");
    desactiverBoutonsServeur(true);
    try {
        await invoke(commande);
        try {
            afficherEtat(await invoke("rafraichir_etat"));
        } catch (e) {
            console.error("Refresh post-action :", e);
        }
        setFeedbackServeur(texteSucces, "success");
    } catch (e) {
        setFeedbackServeur("Erreur : " + texteErreur(e), "error");
    } finally {
        desactiverBoutonsServeur(false);
    }
}

function majPanelServeur(status) {
    const point = el("serveur-dot");
    if (!point || !el("serveur-status-text") || !el("serveur-status-sub")) return;
    if (status.est_serveur_legacy !== true) return;
    const actif = status.lighttpd_actif === true;
    point.className = actif ? "status-dot status-dot--active" : "status-dot status-dot--inactive";
    setTexte("serveur-status-text", actif ? "Serveur actif" : "Serveur arrêté");
    setTexte("serveur-status-sub", actif
        ? "Le serveur Orvalis fonctionne normalement."
        : "Le serveur Orvalis n'est pas en cours d'exécution.");
    setBoutonDispo("btn-start", !actif);
    setBoutonDispo("btn-stop", actif);
    setBoutonDispo("btn-restart", actif);
}

function desactiverBoutonsServeur(desactive) {
    for (const id of Object.keys(ACTIONS_SERVEUR)) setDesactive(id, desactive);
}

function setBoutonDispo(id, dispo) {
    setDesactive(id, !dispo);
}

// ---------------------------------------------------------------------------------------------
// Log clean-up

function initLogsPanel() {
    surClic("btn-scan-logs", scannerLogs);
    surClic("btn-clean-logs", nettoyerLogs);
}

async function scannerLogs() {
    setFeedbackLogs("Analyse en cours…", "info");
    setDesactive("btn-scan-logs", true);
    setDesactive("btn-clean-logs", true);
    const resume = el("logs-summary");
    if (resume) resume.replaceChildren();
    const liste = el("logs-list");
    if (liste) liste.replaceChildren();
    try {
        const rapport = await invoke("scanner_logs");
        afficherRapportLogs(rapport);
        const n = Number(rapport && rapport.nb_au_dessus_seuil) || 0;
        setDesactive("btn-clean-logs", n === 0);
        if (n > 0) {
            setFeedbackLogs(`${n} fichier(s) à nettoyer — ${formatTaille(rapport.taille_recuperable)} récupérable(s).`, "info");
        } else {
            setFeedbackLogs("Aucun fichier ne dépasse 10 MB — rien à nettoyer.", "success");
        }
    } catch (e) {
        setFeedbackLogs("Erreur : " + texteErreur(e), "error");
    } finally {
        setDesactive("btn-scan-logs", false);
    }
}

function stat(libelle, valeur, alerte) {
    const boite = creer("div", "stat");
    boite.append(
        creer("div", "stat-label", libelle),
        creer("div", alerte ? "stat-value stat-value--alert" : "stat-value", valeur),
    );
    return boite;
}

function afficherRapportLogs(rapport) {
    const r = rapport || {};
    const fichiers = Array.isArray(r.fichiers) ? r.fichiers : [];
    const nbGros = Number(r.nb_au_dessus_seuil) || 0;
    const recuperable = Number(r.taille_recuperable) || 0;

    const resume = el("logs-summary");
    if (resume) {
        const grille = creer("div", "stats-grid");
        grille.append(
            stat("Fichiers de journal", fichiers.length, false),
            stat("Espace total", formatTaille(r.taille_totale), false),
            stat("> 10 MB", nbGros, nbGros > 0),
            stat("Récupérable", formatTaille(recuperable), recuperable > 0),
        );
        resume.replaceChildren(grille);
    }

    const liste = el("logs-list");
    if (!liste) return;
    if (fichiers.length === 0) {
        liste.replaceChildren(creer("p", "hint", "Aucun fichier de journal trouvé."));
        return;
    }
    const table = creer("table", "logs-table");
    const entete = creer("thead");
    const ligneEntete = creer("tr");
    ligneEntete.append(creer("th", "", "Fichier"), creer("th", "logs-size", "Taille"));
    entete.append(ligneEntete);
    const corps = creer("tbody");
    for (const f of fichiers.slice(0, 20)) {
        const ligne = creer("tr", f && f.depasse_seuil === true ? "logs-row--alert" : "");
        ligne.append(
            creer("td", "logs-path", cheminCourt(f && f.chemin)),
            creer("td", "logs-size", formatTaille(f && f.taille)),
        );
        corps.append(ligne);
    }
    table.append(entete, corps);
    liste.replaceChildren(table);
    if (fichiers.length > 20) {
        liste.append(creer("p", "hint",
            `+ ${fichiers.length - 20} autre(s) fichier(s) plus petit(s) non affichés.`));
    }
}

async function nettoyerLogs() {
    if (!window.confirm("Voulez-vous vraiment supprimer les fichiers de journal de plus de 10 MB ? Cette action est irréversible.")) {
        return;
    }
    setFeedbackLogs("Nettoyage en cours…", "info");
    setDesactive("btn-scan-logs", true);
    setDesactive("btn-clean-logs", true);
    let rapport;
    try {
        rapport = await invoke("nettoyer_logs");
    } catch (e) {
        setFeedbackLogs("Erreur : " + texteErreur(e), "error");
        setDesactive("btn-scan-logs", false);
        return;
    }
    const supprimes = Array.isArray(rapport && rapport.fichiers_supprimes) ? rapport.fichiers_supprimes : [];
    const erreurs = Array.isArray(rapport && rapport.erreurs) ? rapport.erreurs : [];
    let message = `${supprimes.length} fichier(s) supprimé(s), ${formatTaille(rapport && rapport.espace_libere)} libéré(s).`;
    if (erreurs.length > 0) message += ` ${erreurs.length} fichier(s) n'ont pas pu être supprimé(s).`;
    await scannerLogs();
    setFeedbackLogs(message, erreurs.length > 0 ? "error" : "success");
}

// ---------------------------------------------------------------------------------------------
// Backup and restore

function initBackupPanel() {
    surClic("btn-backup", lancerBackup);
    rafraichirDossierBackup();
    rafraichirListeRestauration();
}

async function rafraichirDossierBackup() {
    try {
        const dossier = await invoke("dossier_sauvegarde_defaut");
        setTexte("backup-dir", dossier);
        setTexte("params-backup-dir", dossier);
    } catch (e) {
        // The row keeps what it showed.
    }
}

async function lancerBackup() {
    setFeedbackBackup("Sauvegarde en cours… (cela peut prendre quelques secondes)", "info");
    setDesactive("btn-backup", true);
    try {
        const r = await invoke("sauvegarder_bdd") || {};
        setFeedbackBackup(`Sauvegarde réussie : ${formatTaille(r.taille)} en ${enSecondes(r.duree_ms)}s. Fichier : ${texte(r.fichier)}`, "success");
        rafraichirListeRestauration();
    } catch (e) {
        setFeedbackBackup("Erreur : " + texteErreur(e), "error");
    } finally {
        setDesactive("btn-backup", false);
    }
}

async function rafraichirListeRestauration() {
    const liste = el("restore-list");
    if (!liste) return;
    let entrees;
    try {
        entrees = await invoke("lister_sauvegardes");
    } catch (e) {
        liste.replaceChildren(creer("p", "hint", "Liste indisponible : " + texteErreur(e)));
        return;
    }
    if (!Array.isArray(entrees) || entrees.length === 0) {
        liste.replaceChildren(creer("p", "hint", "Aucune sauvegarde disponible."));
        return;
    }
    liste.replaceChildren(...entrees.map((entree) => {
        const e = entree || {};
        const item = creer("div", "restore-item");
        const info = creer("div", "restore-info");
        info.append(
            creer("strong", "", "Sauvegarde du " + texte(e.date_humaine)),
            creer("div", "hint", `${formatTaille(e.taille)} — ${texte(e.nom)}`),
        );
        const btn = creer("button", "btn-danger", "Restaurer");
        btn.type = "button";
        btn.setAttribute("data-restore", texte(e.fichier));
        btn.setAttribute("data-date", texte(e.date_humaine));
        btn.disabled = restaurationEnCours;
        btn.addEventListener("click", () => {
            confirmerEtRestaurer(btn.getAttribute("data-restore"), btn.getAttribute("data-date"));
        });
        item.append(info, btn);
        return item;
    }));
}

async function confirmerEtRestaurer(fichier, date) {
    const question = `Les données du ${date} vont remplacer la base actuelle.\n\n` +
        "Une sauvegarde de sécurité sera créée automatiquement avant l'opération.\n\nContinuer ?";
    if (!window.confirm(question)) return;
    setFeedbackRestore(`Restauration en cours (sauvegarde du ${date})…`, "info");
    desactiverBoutonsRestore(true);
    try {
        let r;
        try {
            r = await invoke("restaurer_bdd", { fichier, codeAppManuel: null }) || {};
        } catch (e) {
            const erreur = texteErreur(e);
            if (!erreur.toLowerCase().includes("aucun code cabinet")) {
                setFeedbackRestore("Erreur : " + erreur, "error");
                return;
            }
            const saisi = window.prompt("La base locale est vide. Saisissez le code cabinet utilisé pour chiffrer cette sauvegarde :");
            const codeApp = saisi == null ? "" : saisi.trim();
            if (codeApp === "") {
                setFeedbackRestore("Restauration annulée.", "info");
                return;
            }
            try {
                r = await invoke("restaurer_bdd", { fichier, codeAppManuel: codeApp }) || {};
            } catch (e2) {
                setFeedbackRestore("Erreur : " + texteErreur(e2), "error");
                return;
            }
            setFeedbackRestore(`Restauration réussie en ${enSecondes(r.duree_ms)}s.`, "success");
            rafraichirListeRestauration();
            return;
        }
        const securite = r.backup_securite ? " Sauvegarde de sécurité : " + texte(r.backup_securite) : "";
        setFeedbackRestore(`Restauration réussie en ${enSecondes(r.duree_ms)}s.${securite}`, "success");
        rafraichirListeRestauration();
    } finally {
        desactiverBoutonsRestore(false);
    }
}

function desactiverBoutonsRestore(desactive) {
    restaurationEnCours = desactive;
    const liste = el("restore-list");
    if (liste) liste.querySelectorAll("button").forEach((b) => { b.disabled = desactive; });
    setDesactive("btn-backup", desactive);
}

// ---------------------------------------------------------------------------------------------
// Settings

function initParamsPanel() {
    surClic("btn-params-choisir-dossier", choisirDossierBackup);
    surClic("btn-params-reset-dossier", reinitDossierBackup);
    surClic("btn-params-save", enregistrerParams);
    chargerParams();
}

function paramsVides() {
    return { backup_dir: null, schedule: {} };
}

async function chargerParams() {
    try {
        const p = await invoke("params_lire");
        paramsCharges = p;
        appliquerParamsDansUI(p);
    } catch (e) {
        setFeedbackParams("Erreur de lecture : " + texteErreur(e), "error");
    }
}

function appliquerParamsDansUI(params) {
    const p = params || {};
    const s = p.schedule || {};
    if (typeof p.backup_dir === "string" && p.backup_dir !== "") setTexte("params-backup-dir", p.backup_dir);
    const active = el("params-schedule-enabled");
    if (active) active.checked = s.enabled === true;
    const heure = el("params-schedule-time");
    if (heure && typeof s.time === "string" && s.time !== "") heure.value = s.time;
    const jours = Array.isArray(s.days) ? s.days.map(Number) : [];
    document.querySelectorAll(".params-day").forEach((c) => {
        c.checked = jours.includes(Number(c.getAttribute("data-day")));
    });
}

async function choisirDossierBackup() {
    const actuel = paramsCharges && typeof paramsCharges.backup_dir === "string" && paramsCharges.backup_dir !== ""
        ? paramsCharges.backup_dir : null;
    try {
        const dossier = await invoke("choisir_dossier_sauvegarde", { actuel });
        if (dossier == null) return;
        if (!paramsCharges) paramsCharges = paramsVides();
        paramsCharges.backup_dir = dossier;
        setTexte("params-backup-dir", dossier);
        setFeedbackParams("Dossier sélectionné. N'oubliez pas d'enregistrer.", "info");
    } catch (e) {
        setFeedbackParams("Erreur : " + texteErreur(e), "error");
    }
}

function reinitDossierBackup() {
    if (!paramsCharges) paramsCharges = paramsVides();
    paramsCharges.backup_dir = null;
    setFeedbackParams("Dossier réinitialisé. N'oubliez pas d'enregistrer.", "info");
    rafraichirDossierBackup();
}

async function enregistrerParams() {
    if (!paramsCharges) paramsCharges = paramsVides();
    const dossier = typeof paramsCharges.backup_dir === "string" && paramsCharges.backup_dir !== ""
        ? paramsCharges.backup_dir : null;
    const active = el("params-schedule-enabled");
    const heure = el("params-schedule-time");
    const days = Array.from(document.querySelectorAll(".params-day"))
        .filter((c) => c.checked)
        .map((c) => Number(c.getAttribute("data-day")));
    const cfg = {
        backup_dir: dossier,
        schedule: {
            enabled: !!(active && active.checked),
            time: heure && heure.value ? heure.value : "19:00",
            days,
        },
    };
    try {
        await invoke("params_sauvegarder", { cfg });
        paramsCharges = cfg;
        setFeedbackParams("Paramètres enregistrés.", "success");
        rafraichirDossierBackup();
    } catch (e) {
        setFeedbackParams("Erreur : " + texteErreur(e), "error");
    }
}

// ---------------------------------------------------------------------------------------------
// Updates

const CARTES_UPDATE = {
    loading: "update-loading",
    "error-codeapp": "update-error-codeapp",
    setup: "update-setup",
    configured: "update-configured",
};

function initUpdatesPanel() {
    const liaisons = [
        ["btn-update-retry", rafraichirEtatUpdates],
        ["btn-update-save", enregistrerClefUpdate],
        ["btn-update-check", verifierMisesAJour],
        ["btn-update-install", installerMiseAJour],
        ["btn-update-edit", basculerEditionConfig],
    ];
    for (const [id, action] of liaisons) surClic(id, action);
}

function afficherEtatUpdate(carte) {
    for (const [nom, id] of Object.entries(CARTES_UPDATE)) setCache(id, nom !== carte);
}

async function rafraichirEtatUpdates() {
    if (!MODE_ADMIN) return;
    afficherEtatUpdate("loading");
    let etat;
    try {
        etat = await invoke("update_etat_configuration") || {};
    } catch (e) {
        console.error("État update :", e);
        setTexte("update-error-codeapp-message", texteErreur(e));
        afficherEtatUpdate("error-codeapp");
        return;
    }
    if (typeof etat.code_app_erreur === "string" && etat.code_app_erreur !== "") {
        setTexte("update-error-codeapp-message", etat.code_app_erreur);
        afficherEtatUpdate("error-codeapp");
    } else if (etat.configure !== true) {
        const champ = el("update-setup-key");
        if (champ) champ.value = "";
        setFeedbackUpdateSetup("", "info");
        afficherEtatUpdate("setup");
    } else {
        afficherEtatUpdate("configured");
        await verifierMisesAJour();
    }
}

function basculerEditionConfig() {
    const champ = el("update-setup-key");
    if (champ) champ.value = "";
    setFeedbackUpdateSetup("Saisissez la nouvelle clé puis validez. Elle ne sera enregistrée qu'après vérification réussie auprès du serveur.", "info");
    afficherEtatUpdate("setup");
}

async function enregistrerClefUpdate() {
    const champ = el("update-setup-key");
    const clef = champ ? champ.value.trim() : "";
    if (clef === "") {
        setFeedbackUpdateSetup("Saisissez la clé fournie.", "error");
        return;
    }
    setFeedbackUpdateSetup("Vérification en cours…", "info");
    setDesactive("btn-update-save", true);
    try {
        const reponse = await invoke("update_configurer", { secretKey: clef });
        setFeedbackUpdateSetup("Clé valide — configuration enregistrée.", "success");
        setTimeout(() => {
            afficherEtatUpdate("configured");
            afficherResultatCheck(reponse);
        }, 700);
    } catch (e) {
        setFeedbackUpdateSetup("Erreur : " + texteErreur(e), "error");
    } finally {
        setDesactive("btn-update-save", false);
    }
}

function setFeedbackUpdate(message, classe) {
    const e = el("update-feedback");
    if (!e) return;
    e.textContent = texte(message);
    e.className = classe;
}

async function verifierMisesAJour() {
    setDesactive("btn-update-check", true);
    setFeedbackUpdate("Vérification en cours…", "feedback feedback--info");
    try {
        afficherResultatCheck(await invoke("update_verifier"));
        setFeedbackUpdate("", "feedback");
    } catch (e) {
        setFeedbackUpdate("Erreur : " + texteErreur(e), "feedback feedback--error");
    } finally {
        setDesactive("btn-update-check", false);
    }
}

function afficherResultatCheck(reponse) {
    const r = reponse || {};
    dernierCheckUpdate = r;
    setTexte("update-version-current",
        r.current_version == null || r.current_version === "" ? "—" : r.current_version);
    setTexte("update-last-check", new Date().toLocaleString("fr-FR"));
    setCache("update-install-result", true);

    if (r.update_available === true && typeof r.latest_version === "string" && r.latest_version !== "") {
        setCache("update-available", false);
        setCache("update-uptodate", true);
        setTexte("update-latest-version", "v" + r.latest_version);
        setTexte("update-description", r.description);
        const taille = Number(r.package_size_bytes);
        let info = r.package_size_bytes != null && Number.isFinite(taille) && taille !== 0
            ? "Taille : " + formatTaille(taille) : "";
        if (r.has_migration === true) info += " — inclut une mise à jour de base de données";
        setTexte("update-size-info", info);
    } else {
        setCache("update-available", true);
        setCache("update-uptodate", false);
    }
}

function lirePourcent(valeur) {
    const n = typeof valeur === "number" ? valeur : parseFloat(valeur);
    if (!Number.isFinite(n)) return 0;
    return Math.min(100, Math.max(0, n));
}

function afficherProgression(evenement) {
    const p = (evenement && evenement.payload) || {};
    const pourcent = lirePourcent(p.percent);
    if (typeof p.label === "string" && p.label !== "") setTexte("update-progress-label", p.label);
    const barre = el("update-progress-fill");
    if (barre) barre.style.width = pourcent + "%";
    setTexte("update-progress-percent", `${pourcent} %`);
    setTexte("update-progress-detail", typeof p.detail === "string" ? p.detail : "");
}

async function installerMiseAJour() {
    const check = dernierCheckUpdate;
    if (!check || typeof check.latest_version !== "string" || check.latest_version === "") return;
    const version = check.latest_version;
    const checksumZip = typeof check.checksum_zip === "string" ? check.checksum_zip : "";
    const question = `Installer la version ${version} ?\n\n` +
        "Une sauvegarde complète de la base de données sera effectuée avant. " +
        "L'installation peut prendre quelques minutes — ne fermez pas l'application.";
    if (!window.confirm(question)) return;

    setDesactive("btn-update-install", true);
    setDesactive("btn-update-check", true);
    setCache("update-install-result", true);
    setCache("update-install-progress", false);
    setTexte("update-progress-label", "Préparation de la mise à jour…");
    const barre = el("update-progress-fill");
    if (barre) barre.style.width = "0%";
    setTexte("update-progress-percent", "0 %");
    setTexte("update-progress-detail", "");

    const resultat = el("update-install-result");
    const etapes = el("update-install-result-etapes");
    let finAbonnement = null;
    try {
        try {
            finAbonnement = await listen("update-progress", afficherProgression);
        } catch (e) {
            console.error("Abonnement à la progression :", e);
        }
        try {
            const rapport = await invoke("update_installer", { version, checksumZip }) || {};
            if (resultat) resultat.className = "alert alert-success";
            setTexte("update-install-result-title",
                `Version ${texte(rapport.version)} installée en ${enSecondes(rapport.duree_ms)} s.`);
            if (etapes) {
                const lignes = Array.isArray(rapport.etapes) ? rapport.etapes : [];
                etapes.replaceChildren(...lignes.map((l) => creer("li", "", l)));
            }
            setTexte("update-install-result-backup", rapport.backup_mysql
                ? "Sauvegarde MySQL conservée ici : " + texte(rapport.backup_mysql) : "");
            setTexte("update-version-current", rapport.version);
            setCache("update-available", true);
            setCache("update-uptodate", false);
        } catch (e) {
            if (resultat) resultat.className = "alert alert-error";
            setTexte("update-install-result-title", "L'installation a échoué.");
            if (etapes) etapes.replaceChildren(creer("li", "", texteErreur(e)));
            setTexte("update-install-result-backup",
                "Aucune modification ne devrait avoir corrompu la base : la sauvegarde MySQL initiale est conservée.");
        }
    } finally {
        if (typeof finAbonnement === "function") {
            try {
                await finAbonnement();
            } catch (e) {
                // Ending the subscription may fail once the page is gone; nothing to show.
            }
        }
        setCache("update-install-progress", true);
        setCache("update-install-result", false);
        setDesactive("btn-update-install", false);
        setDesactive("btn-update-check", false);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up

document.addEventListener("DOMContentLoaded", async () => {
    configurerVisibiliteOnglets();
    initOnglets();
    initScanReseau();
    initVueEnsemble();
    initPortConfPanel();
    initServeurPanel();
    initLogsPanel();
    initBackupPanel();
    initParamsPanel();
    initUpdatesPanel();
    await demarrer();
});

// The page's start once its buttons are bound: the status, then the mode's own way on.
async function demarrer() {
    await initialiser();
    if (MODE_ADMIN) {
        demarrerRafraichissementAuto();
        rafraichirEtatUpdates();
        rafraichirPortConf();
    } else {
        await connecterAutomatiquement();
    }
}

// Back on the page from the back/forward cache (the practice application's "back"), the page
// stands as it was left, on its way to a navigation long gone: it starts again.
window.addEventListener("pageshow", (e) => {
    if (e.persisted) demarrer();
});
