// The strict JSON reader that every reader of outside JSON shares, against nlohmann's own reader
// of the same text: the same texts accepted, the same events in the same order, and for a faulty
// text the same description of the fault; and against itself, the text given as views or in
// pieces as it would arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_sax.hpp"

namespace {

using namespace orvalis;

// Each event as a line of text.
struct Journal {
    std::string lines;
    bool null() { return add("null"); }
    bool boolean(bool v) { return add(v ? "true" : "false"); }
    bool number_integer(std::int64_t v) { return add(fmt::format("i{}", v)); }
    bool number_unsigned(std::uint64_t v) { return add(fmt::format("u{}", v)); }
    bool number_float(double v, const std::string& s) { return add(fmt::format("f{:a} {}", v, s)); }
    bool string(std::string& v) { return add("s" + v); }
    bool key(std::string& v) { return add("k" + v); }
    bool start_object(std::size_t) { return add("{"); }
    bool end_object() { return add("}"); }
    bool start_array(std::size_t) { return add("["); }
    bool end_array() { return add("]"); }
    bool add(std::string_view e) {
        lines.append(e);
        lines.push_back('\n');
        return true;
    }
};

struct Ours : jsonsax::SaxCore, Journal {
    using Journal::boolean, Journal::end_array, Journal::end_object, Journal::key, Journal::null, Journal::number_float,
        Journal::number_integer, Journal::number_unsigned, Journal::start_array, Journal::start_object, Journal::string;
    using SaxCore::SaxCore;
};

// The same, each string and key as a view, read where it stands in the text.
struct OursInViews : jsonsax::SaxCore, Journal {
    static constexpr bool takes_views = true;
    using Journal::boolean, Journal::end_array, Journal::end_object, Journal::null, Journal::number_float,
        Journal::number_integer, Journal::number_unsigned, Journal::start_array, Journal::start_object;
    using SaxCore::SaxCore;
    bool string(std::string_view v) { return add(fmt::format("s{}", v)); }
    bool key(std::string_view v) { return add(fmt::format("k{}", v)); }
};

struct Theirs : Journal {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
    std::string fault;
    bool binary(binary_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        fault = json_fault_text(ex.what());
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Ours ours(text, jsonsax::DOCUMENT_WORDS);
    const auto mine = jsonsax::sax_read(ours);
    Theirs theirs;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &theirs, nlohmann::json::input_format_t::json,
                                              true);
    // nlohmann's reader takes a NUL byte for the end; ours refuses what follows the value.
    const bool nul = text.find('\0') != std::string_view::npos;
    if (mine.has_value() != (ok && !nul)) std::abort();
    if (ok && ours.lines != theirs.lines) std::abort();
    if (!ok && mine.error() != theirs.fault) std::abort();

    // In pieces of a size the text's first byte chooses.
    const std::size_t step = size ? 1 + data[0] % 16 : 1;
    OursInViews fed({}, jsonsax::DOCUMENT_WORDS);
    jsonsax::SaxFeed<OursInViews> feed(fed);
    for (std::size_t end = step; end < size; end += step) feed.feed(text.substr(0, end));
    const auto in_pieces = feed.finish(text);
    if (in_pieces.has_value() != mine.has_value() || fed.lines != ours.lines) std::abort();
    if (!in_pieces && in_pieces.error() != mine.error()) std::abort();
    return 0;
}
