#include "shell/gtk/message_pages.hpp"

#include <fmt/format.h>

#include "shell/gtk/origin.hpp"

namespace orvalis::shell::gtk {
namespace {

std::string attribute_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The way back, relative to the pages: the window's own page, or the main page for a view the
// shell does not know.
std::string way_back(std::string_view own_page) {
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    if (!is_program_page(own_page) || own_page.substr(0, prefix.size()) != prefix) return "index.html";
    return std::string(own_page.substr(prefix.size()));
}

// Styled by the pages' own sheet, asked for in the pages' origin (crossorigin) as the page scheme
// wants; no script, so the pages' policy leaves nothing to run.
std::string message_page(std::string_view heading, std::string_view text, std::string_view own_page) {
    return fmt::format(R"(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Orvalis Manager</title>
<link rel="stylesheet" href="style.css" crossorigin>
</head>
<body>
<header class="topbar"><div class="brand">Orvalis Manager</div></header>
<main>
<section class="panel panel--active">
<h2>{}</h2>
<div class="card">
<p class="hint">{}</p>
<div class="actions"><a id="retour" class="btn-primary" href="{}">Revenir à Orvalis Manager</a></div>
</div>
</section>
</main>
</body>
</html>
)",
                       heading, text, attribute_text(way_back(own_page)));
}

}  // namespace

std::string refusal_page_html(std::string_view own_page) {
    return message_page("Page refusée",
                        "La page précédente a demandé une adresse que cette fenêtre n'affiche pas. "
                        "Cette navigation a été refusée.",
                        own_page);
}

std::string unknown_page_html(std::string_view own_page) {
    return message_page("Page introuvable", "Cette page n'existe pas dans Orvalis Manager.", own_page);
}

std::string interruption_page_html(std::string_view own_page) {
    return message_page("Page interrompue", "L'affichage de la page s'est arrêté de façon inattendue.", own_page);
}

}  // namespace orvalis::shell::gtk
