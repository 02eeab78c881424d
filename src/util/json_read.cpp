#include "util/json_read.hpp"

#include <fmt/format.h>

#include "util/json_position.hpp"

namespace orvalis {
namespace {

// nlohmann's own value builder with a nesting count in front of it.
template <class J>
class LimitedBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    LimitedBuilder(J& root, std::string_view text, const std::size_t& read)
        : dom_(root, false), text_(text), read_(read) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool key(string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        error = json_fault_text(ex.what());
        return dom_.parse_error(pos, token, ex);
    }

    std::string error;

private:
    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::string_view text_;
    const std::size_t& read_;
    std::size_t depth_ = 0;

    bool open() {
        if (++depth_ <= JSON_MAX_DEPTH) return true;
        const auto [line, col] = jsonpos::line_column(text_, read_);
        error = fmt::format("imbrication trop profonde (plus de {} niveaux) à la ligne {}, colonne {}", JSON_MAX_DEPTH,
                            line, col);
        return false;
    }
};

template <class J>
Result<J> parse_limited(std::string_view text) {
    J root;
    std::size_t read = 0;
    LimitedBuilder<J> builder(root, text, read);
    jsonpos::CountingIter first{text.data(), text.data(), &read};
    jsonpos::CountingIter last{text.data() + text.size(), text.data(), nullptr};
    bool ok = false;
    try {
        ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(json_fault_text(e.what()));
    }
    if (!ok) return fail(builder.error.empty() ? std::string("document JSON invalide") : builder.error);
    // The reader takes a NUL byte for the end of the text: whatever follows it was never read.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto [line, col] = jsonpos::line_column(text, nul + 1);
        return failf("caractère nul après la valeur JSON à la ligne {}, colonne {}", line, col);
    }
    return root;
}

}  // namespace

std::string json_fault_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

Result<Json> parse_json(std::string_view text) { return parse_limited<Json>(text); }

Result<nlohmann::json> parse_json_sorted(std::string_view text) { return parse_limited<nlohmann::json>(text); }

}  // namespace orvalis
