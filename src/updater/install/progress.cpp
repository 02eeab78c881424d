#include "updater/install/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvalis::install {

Json to_json(const ProgressEvent& e) {
    Json j;
    j["step"] = e.step;
    j["label"] = e.label;
    j["percent"] = e.percent;
    j["detail"] = e.detail;
    return j;
}

const ProgressStep& progress_step(std::string_view step) {
    for (const auto& row : PROGRESS_STEPS)
        if (row.step == step) return row;
    return PROGRESS_STEPS.front();  // unreachable for the pipeline's identifiers
}

void emit_progress(shell::Shell& shell, std::string_view step, std::string_view label, std::uint8_t percent,
                   std::string_view detail) {
    try {
        ProgressEvent e{std::string(step), std::string(label), percent, std::string(detail)};
        shell.emit(PROGRESS_EVENT, to_json(e));
    } catch (...) {
        // A missed event must not stop the installation.
    }
}

void emit_step(shell::Shell& shell, std::string_view step, std::optional<std::string_view> detail) {
    const auto& row = progress_step(step);
    emit_progress(shell, row.step, row.label, row.percent, detail.value_or(row.detail));
}

namespace {
constexpr double MIB = 1048576.0;
}

ProgressEvent download_progress_event(std::uint64_t count, std::optional<std::uint64_t> total) {
    const auto& row = progress_step("download_zip");
    ProgressEvent e{std::string(row.step), std::string(row.label), row.percent, {}};
    if (total && *total != 0) {
        const double p = std::min(100.0, static_cast<double>(count) / static_cast<double>(*total) * 100.0);
        // "f" is needed: {fmt}'s bare precision is the general format ("2e+01").
        e.detail = fmt::format("{:.1f} / {:.1f} Mo  ({:.0f} %)", static_cast<double>(count) / MIB,
                               static_cast<double>(*total) / MIB, p);
        e.percent = static_cast<std::uint8_t>(std::lround(35.0 + p / 4.0));  // halves away from zero
    } else {
        e.detail = fmt::format("{:.1f} Mo téléchargés", static_cast<double>(count) / MIB);
    }
    return e;
}

// Sent once per piece of the package, thousands of times a download: the payload is formatted
// straight into a buffer rather than through a JSON tree, with the same text as to_json's.
void emit_download_progress(shell::Shell& shell, std::uint64_t count, std::optional<std::uint64_t> total) {
    try {
        const auto e = download_progress_event(count, total);
        // The step and its label are the same for every piece: escaped once.
        static const std::string head = fmt::format(R"({{"step":{},"label":{},"percent":)", to_compact(Json(e.step)),
                                                    to_compact(Json(e.label)));
        fmt::memory_buffer payload;
        payload.append(head.data(), head.data() + head.size());
        fmt::format_to(std::back_inserter(payload), R"({},"detail":)", e.percent);
        append_json_string(payload, e.detail);
        payload.push_back('}');
        shell.emit_json(PROGRESS_EVENT, std::string_view(payload.data(), payload.size()));
    } catch (...) {
        // A missed event must not stop the installation.
    }
}

}  // namespace orvalis::install
