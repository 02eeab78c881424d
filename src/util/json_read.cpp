#include "util/json_read.hpp"

namespace orvalis {
namespace {

// nlohmann's own value builder behind the strict core's nesting count.
template <class J>
class LimitedBuilder : public jsonsax::SaxCore {
public:
    LimitedBuilder(J& root, std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS), dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool key(string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        leave();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        leave();
        return dom_.end_array();
    }

private:
    nlohmann::detail::json_sax_dom_parser<J> dom_;
};

template <class J>
Result<J> parse_limited(std::string_view text) {
    J root;
    LimitedBuilder<J> builder(root, text);
    try {
        if (auto r = jsonsax::sax_read(builder); !r) return fail(std::move(r.error()));
    } catch (const std::exception& e) {
        return fail(json_fault_text(e.what()));
    }
    return root;
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_limited<Json>(text); }

Result<nlohmann::json> parse_json_sorted(std::string_view text) { return parse_limited<nlohmann::json>(text); }

}  // namespace orvalis
