#include "updater/install/progress.hpp"

#include <algorithm>
#include <charconv>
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
    for (const auto& row : RESUME_STEPS)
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

// The download's detail is formatted thousands of times a download, so with integers alone (no
// floating-point formatting, no allocation), giving the text of "{:.1f}" and "{:.0f}": the
// exact value, halves to even.
class Detail {
public:
    std::string_view text() const { return {buf_, size_}; }

    void add(std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof buf_ - size_);
        std::copy_n(s.data(), n, buf_ + size_);
        size_ += n;
    }
    void add_number(std::uint64_t v) {
        const auto r = std::to_chars(buf_ + size_, buf_ + sizeof buf_, v);
        size_ = static_cast<std::size_t>(r.ptr - buf_);
    }
    // `bytes` in MiB with one decimal.
    void add_mib(std::uint64_t bytes) {
        // bytes / 2^20 in tenths is 5·bytes / 2^19, split so that it cannot overflow.
        const std::uint64_t low = (bytes & ((1u << 19) - 1)) * 5;
        std::uint64_t tenths = (bytes >> 19) * 5 + (low >> 19);
        const std::uint64_t rest = low & ((1u << 19) - 1), half = 1u << 18;
        if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
        add_number(tenths / 10);
        add(".");
        add_number(tenths % 10);
    }

private:
    char buf_[96];
    std::size_t size_ = 0;
};

// A percentage in [0, 100] to the nearest whole, halves to even.
std::uint64_t whole_percent(double p) {
    const double below = std::floor(p), part = p - below;
    const auto whole = static_cast<std::uint64_t>(below);
    return part > 0.5 || (part == 0.5 && whole % 2 != 0) ? whole + 1 : whole;
}

// The row's percentage for `count` bytes of `total`, and its detail.
std::uint8_t download_detail(std::uint64_t count, std::optional<std::uint64_t> total, Detail& d) {
    static const auto& row = progress_step("download_zip");
    if (!total || *total == 0) {
        d.add_mib(count);
        d.add(" Mo téléchargés");
        return row.percent;
    }
    const double p = std::min(100.0, static_cast<double>(count) / static_cast<double>(*total) * 100.0);
    d.add_mib(count);
    d.add(" / ");
    d.add_mib(*total);
    d.add(" Mo  (");
    d.add_number(whole_percent(p));
    d.add(" %)");
    return static_cast<std::uint8_t>(std::lround(35.0 + p / 4.0));  // halves away from zero
}

}  // namespace

ProgressEvent download_progress_event(std::uint64_t count, std::optional<std::uint64_t> total) {
    const auto& row = progress_step("download_zip");
    Detail d;
    const std::uint8_t percent = download_detail(count, total, d);
    return ProgressEvent{std::string(row.step), std::string(row.label), percent, std::string(d.text())};
}

// Sent once per piece of the package: the payload is formatted straight into a buffer rather
// than through a JSON tree, with the same text as to_json's.
void emit_download_progress(shell::Shell& shell, std::uint64_t count, std::optional<std::uint64_t> total) {
    try {
        // The step and its label are the same for every piece: escaped once.
        static const std::string head = [] {
            const auto& row = progress_step("download_zip");
            return fmt::format(R"({{"step":{},"label":{},"percent":)", to_compact(Json(row.step)),
                               to_compact(Json(row.label)));
        }();
        Detail d;
        const std::uint8_t percent = download_detail(count, total, d);
        fmt::memory_buffer payload;
        payload.append(head.data(), head.data() + head.size());
        char digits[4];
        const auto n = std::to_chars(digits, digits + sizeof digits, percent).ptr;
        payload.append(digits, n);
        constexpr std::string_view mid = R"(,"detail":)";
        payload.append(mid.data(), mid.data() + mid.size());
        append_json_string(payload, d.text());
        payload.push_back('}');
        shell.emit_json(PROGRESS_EVENT, std::string_view(payload.data(), payload.size()));
    } catch (...) {
        // A missed event must not stop the installation.
    }
}

}  // namespace orvalis::install
