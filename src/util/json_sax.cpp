#include "util/json_sax.hpp"

#include "util/text.hpp"

namespace orvalis {

std::string json_fault_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The reader quotes the token it stopped in, which may be a whole long string of the text.
    return text::shortened(what, JSON_FAULT_MAX_BYTES);
}

namespace jsonsax {

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

bool SaxCore::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!fault_) fault_ = json_fault_text(ex.what());
    return false;
}

std::string SaxCore::placed(std::string_view what, std::size_t offset) const {
    const auto [line, col] = line_column(text_, offset);
    return fmt::format("{}{}", what, fmt::vformat(fmt::string_view(words_->place), fmt::make_format_args(line, col)));
}

bool SaxCore::refuse(std::string_view what) {
    if (!fault_) fault_ = placed(what, read_);
    return false;
}

bool SaxCore::enter() {
    if (depth_ >= JSON_MAX_DEPTH)
        return refuse(fmt::vformat(fmt::string_view(words_->too_deep), fmt::make_format_args(JSON_MAX_DEPTH)));
    ++depth_;
    return true;
}

Result<void> SaxCore::finish(bool ok) const {
    if (!ok || fault_) return fail(fault_ ? *fault_ : std::string(words_->invalid));
    // The reader takes a NUL byte for the end of the text, so it never saw what follows one.
    if (const auto nul = text_.find('\0'); nul != std::string_view::npos)
        return fail(placed("caractère nul après la valeur JSON", nul + 1));
    return {};
}

}  // namespace jsonsax
}  // namespace orvalis
