/*
 * Checks the install progress reporting: the shape of the step table, the compact JSON payload
 * each step emits through a headless shell, and the percent and detail text of download progress
 * events. Recorder builds a HeadlessShell whose event callback stores each event's name and
 * compact payload, so the tests compare exact strings in emission order. Download detail text is
 * compared against a double-based fmt reference over every count of the first 1.5 MiB, all small
 * totals and seeded random sizes. The printed event line and the listener payload are both
 * compared with the compact text of the equivalent JSON tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "shell/headless/headless_shell.hpp"
#include "updater/install/progress.hpp"

using namespace orvalis;

namespace {

// A headless shell that keeps the events it is asked to send.
struct Recorder {
    // Each event's name and its payload as compact JSON text, in the order the shell sent them.
    std::vector<std::pair<std::string, std::string>> events;
    // Positional options: print and exit do nothing, there is no folder picker and the icon is
    // present. The event callback captures this, so a Recorder must stay where it was built; a
    // copy's shell would still append to the original's events.
    shell::HeadlessShell shell{shell::HeadlessOptions{
        [](const std::string&) {},
        [this](std::string_view name, const Json& payload) { events.emplace_back(name, to_compact(payload)); },
        [](int) {}, std::nullopt, true}};
};

}  // namespace

// Walks the table in order. Every step id must be new, because a repeated id makes insert return
// false, and no percent may fall below the previous row's. Three rows are then checked by id.
TEST(ProgressSteps, TableOfARun) {
    std::set<std::string_view> ids;
    int last = 0;
    for (const auto& row : install::PROGRESS_STEPS) {
        EXPECT_TRUE(ids.insert(row.step).second) << row.step;
        EXPECT_GE(row.percent, last) << row.step;  // a run's percentages never decrease
        last = row.percent;
    }
    // 33 sits just under the 35 that the download_zip events start from.
    EXPECT_EQ(install::progress_step("download_migration_skip").percent, 33);
    EXPECT_EQ(install::progress_step("backup_mysql").detail,
              "Peut prendre quelques minutes selon la taille de la base");
    EXPECT_EQ(install::progress_step("done").percent, 100);
}

// Keys always come out in the order step, label, percent, detail. config, given no detail, gets an
// empty string, while download_zip without a detail still carries "0 %".
TEST(ProgressSteps, PayloadIsCompactJsonInOrder) {
    Recorder r;
    install::emit_step(r.shell, "config");
    install::emit_step(r.shell, "schema_sync_ok", std::string_view("1 table(s), 2 colonne(s), 0 trigger(s)"));
    install::emit_step(r.shell, "download_zip");
    // ASSERT ends the test here, so the indexing below never reads past a short vector.
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].first, "update-progress");
    EXPECT_EQ(r.events[0].second, R"({"step":"config","label":"Configuration lue","percent":3,"detail":""})");
    // The second piece needs the x delimiter because its text contains )" right after "trigger(s",
    // which would end a plain raw string.
    EXPECT_EQ(r.events[1].second, R"({"step":"schema_sync_ok","label":"Schéma synchronisé","percent":82,)"
                                  R"x("detail":"1 table(s), 2 colonne(s), 0 trigger(s)"})x");
    EXPECT_EQ(r.events[2].second,
              R"({"step":"download_zip","label":"Téléchargement du paquet de la mise à jour…","percent":35,)"
              R"("detail":"0 %"})");
}

// The percent spreads the downloaded fraction over 35..60, rounding halves away from zero. For
// example, 5 of 20 MiB gives 35 + 25 × 0.25 = 41.25, so 41, and 3.55 of 10 MiB gives 35 + 8.875,
// so 44. Counts above the total stop at 60. An unknown or zero total stays at 35 and shows only
// the amount. Mo values are bytes over 1048576, to one decimal.
TEST(DownloadProgress, Arithmetic) {
    constexpr std::uint64_t MIB = 1048576;
    struct Case {
        std::uint64_t count;
        std::optional<std::uint64_t> total;
        int percent;
        std::string detail;
    } cases[] = {
        {5 * MIB, 20 * MIB, 41, "5.0 / 20.0 Mo  (25 %)"},
        {3670016, std::nullopt, 35, "3.5 Mo téléchargés"},
        {3670016, 0, 35, "3.5 Mo téléchargés"},
        {0, 20 * MIB, 35, "0.0 / 20.0 Mo  (0 %)"},
        {2, 100, 36, "0.0 / 0.0 Mo  (2 %)"},  // 35.5: halves away from zero
        {20 * MIB, 20 * MIB, 60, "20.0 / 20.0 Mo  (100 %)"},
        {30 * MIB, 20 * MIB, 60, "30.0 / 20.0 Mo  (100 %)"},  // more than announced
        {1, 8, 38, "0.0 / 0.0 Mo  (12 %)"},                   // 12.5 % shown to the nearest even
        {7 * MIB / 2 + MIB / 20, 10 * MIB, 44, "3.5 / 10.0 Mo  (35 %)"},
        {1234567890, std::nullopt, 35, "1177.4 Mo téléchargés"},
    };
    for (const auto& c : cases) {
        // Every case must come back as the download_zip step with the same label, whatever the
        // counts.
        const auto e = install::download_progress_event(c.count, c.total);
        EXPECT_EQ(e.step, "download_zip");
        EXPECT_EQ(e.label, "Téléchargement du paquet de la mise à jour…");
        EXPECT_EQ(e.percent, c.percent) << c.count;
        EXPECT_EQ(e.detail, c.detail) << c.count;
    }
}

// The detail is formatted with integers; its text must be what printf-style formatting of the
// quotients gives, halves to even included.
TEST(DownloadProgress, DetailIsTheDecimalFormatsText) {
    // The reference uses doubles and fmt's fixed-point formats, which round the binary value with
    // ties to even. Its percent is capped at 100, as in the 30-of-20-MiB case.
    const auto reference = [](std::uint64_t count, std::optional<std::uint64_t> total) {
        constexpr double MIB = 1048576.0;
        const double got = static_cast<double>(count) / MIB;
        // This is the same fallback as in the cases above: no total and a zero total both give the
        // downloaded-only form.
        if (!total || *total == 0) return fmt::format("{:.1f} Mo téléchargés", got);
        const double p = std::min(100.0, static_cast<double>(count) / static_cast<double>(*total) * 100.0);
        return fmt::format("{:.1f} / {:.1f} Mo  ({:.0f} %)", got, static_cast<double>(*total) / MIB, p);
    };
    // Every byte count of the first MiB and a half: each remainder of the tenths, ties included.
    for (std::uint64_t count = 0; count < 3 * 524288; ++count)
        ASSERT_EQ(install::download_progress_event(count, std::nullopt).detail, reference(count, std::nullopt))
            << count;
    // Small totals give exact halves of a percent (1 of 8, 1 of 200…).
    for (std::uint64_t total = 1; total <= 200; ++total)
        for (std::uint64_t count = 0; count <= total + 2; ++count)
            ASSERT_EQ(install::download_progress_event(count, total).detail, reference(count, total))
                << count << " / " << total;
    // Package sizes up to a few TiB.
    std::mt19937_64 random(20261216);
    // The draws are seeded, so a failing pair comes back on every run.
    for (int i = 0; i < 20000; ++i) {
        // Totals are below 2^42 bytes, that is, under 4 TiB.
        const std::uint64_t total = random() % (std::uint64_t{1} << 42);
        // Counts reach up to total + total/8, so roughly one draw in nine exceeds the total and
        // exercises the 100 % cap.
        const std::uint64_t count = total == 0 ? 0 : random() % (total + total / 8 + 1);
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(install::download_progress_event(count, total).detail, reference(count, total))
            << count << " / " << total;
    }
}

// The download's events are formatted without a JSON tree: the line the harness prints and the
// payload a listener gets must be the tree's own text, byte for byte.
TEST(DownloadProgress, EventTextIsTheTreesText) {
    std::vector<std::string> lines;
    // This shell has no event listener; it only hands each whole event line to print_event.
    shell::HeadlessShell printing{
        shell::HeadlessOptions{.print = [](const std::string&) {},
                               .on_event = {},
                               .exit = [](int) {},
                               .pick_folder = std::nullopt,
                               .has_icon = true,
                               .print_event = [&lines](std::string_view line) { lines.emplace_back(line); }}};
    // The recorder takes the listener path for the same events.
    Recorder r;
    // The cases are a 200 MiB package (209715200 bytes) at its start, after 16 KiB and when
    // complete, then an unknown total and a zero total.
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> cases[] = {
        {0, 209715200}, {16384, 209715200}, {209715200, 209715200}, {3670016, std::nullopt}, {7, 0}};
    // Each case goes once to each shell, so entry i of lines and entry i of events both belong to
    // case i.
    for (const auto& [count, total] : cases) {
        install::emit_download_progress(printing, count, total);
        install::emit_download_progress(r.shell, count, total);
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    ASSERT_EQ(r.events.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Rebuilds the expected text through the JSON tree: an object holding the event name under
        // "event" and the payload under "payload".
        const auto e = install::download_progress_event(cases[i].first, cases[i].second);
        Json line;
        line["event"] = install::PROGRESS_EVENT;
        line["payload"] = install::to_json(e);
        EXPECT_EQ(lines[i], to_compact(line));
        EXPECT_EQ(r.events[i].first, install::PROGRESS_EVENT);
        EXPECT_EQ(r.events[i].second, to_compact(install::to_json(e)));
    }
}
