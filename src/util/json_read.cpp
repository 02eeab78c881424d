#include "util/json_read.hpp"

#include <utility>
#include <vector>

namespace orvalis {
namespace {

// Builds the value from the strict core's events, within its nesting count, as nlohmann's own
// parser builds it: arrays in order; in an object a name given twice keeps its first place and
// its later value.
template <class J>
class LimitedBuilder : public jsonsax::SaxCore {
public:
    LimitedBuilder(J& root, std::string_view text) : SaxCore(text, jsonsax::DOCUMENT_WORDS), root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(v); }
    bool key(string_t& v) {
        member_ = &(*open_.back())[v];
        return true;
    }
    bool start_object(std::size_t) { return enter() && open(J::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return enter() && open(J::array()); }
    bool end_array() { return close(); }

private:
    // Places a value where the text has it: the whole value, the next element of the innermost
    // array, or the member just named. Answers where it went.
    template <class V>
    J* place(V&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& inner = *open_.back();
        if (inner.is_array()) return &inner.emplace_back(std::forward<V>(v));
        *member_ = J(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    // An array or object filled by the events up to its end. Its place stays put until then:
    // nothing is added beside it meanwhile.
    bool open(J container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        leave();
        open_.pop_back();
        return true;
    }

    J& root_;
    std::vector<J*> open_;  // the arrays and objects being filled, the innermost last
    J* member_ = nullptr;   // the member of the innermost object that the next value fills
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
