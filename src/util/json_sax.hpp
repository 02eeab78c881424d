#pragma once
// What the strict JSON readers share: nlohmann's SAX reader run over the text while counting how
// far it has read, the nesting limit, the NUL byte after the value, and the fault's description
// with its place. Each reader derives its handler from `SaxCore`, adds its own events and rules,
// and gives its own words for these faults.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace orvalis {

// Real documents nest a handful of levels; this leaves room for far more.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// The most of a fault's description that is kept (it may quote a token of any length).
inline constexpr std::size_t JSON_FAULT_MAX_BYTES = 4096;

// The reader's description of a fault without its internal tag ("[json.exception.parse_error.101] "),
// cut to JSON_FAULT_MAX_BYTES.
std::string json_fault_text(std::string_view what);

namespace jsonsax {

// Line (from 1) and column of an offset, as the JSON reader counts: the column is the number of
// characters read on the line.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// A reader's words for the faults the core finds.
struct Words {
    // After a fault, its line and column: " à la ligne {}, colonne {}".
    fmt::format_string<std::size_t, std::size_t> place;
    // Nesting beyond JSON_MAX_DEPTH, given the limit.
    fmt::format_string<std::size_t> too_deep;
    // The reader stopped without saying why.
    std::string_view invalid;
};

// The generic reader's words, which params.json's reader speaks too.
inline constexpr Words DOCUMENT_WORDS = {" à la ligne {}, colonne {}", "imbrication trop profonde (plus de {} niveaux)",
                                         "document JSON invalide"};

// A character iterator handed to nlohmann's reader that records how far the reader has read
// (an offset from `base`), so that a fault can be placed where the reader stood.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    std::size_t* read = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (read && static_cast<std::size_t>(p - base) > *read) *read = static_cast<std::size_t>(p - base);
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
};

// The shell of a strict reader's SAX handler: the types nlohmann asks for, the first fault met,
// where the reader stands and how deep it is.
class SaxCore {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    SaxCore(std::string_view text, const Words& words) : text_(text), words_(&words) {}
    SaxCore(const SaxCore&) = delete;
    SaxCore& operator=(const SaxCore&) = delete;

    // nlohmann's own description, which gives its place already.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);

protected:
    // Offset just past what the reader has read.
    std::size_t read() const { return read_; }
    bool failed() const { return fault_.has_value(); }
    // Keeps the first fault, placed where the reader stands; false, which stops the reader.
    bool refuse(std::string_view what);
    // One level deeper, or the nesting fault.
    bool enter();
    void leave() { --depth_; }
    std::size_t depth() const { return depth_; }

private:
    template <class H>
    friend Result<void> sax_read(H& handler);

    // `what` followed by the place of `offset`, in the reader's words.
    std::string placed(std::string_view what, std::size_t offset) const;
    CountingIter first() { return {text_.data(), text_.data(), &read_}; }
    CountingIter last() const { return {text_.data() + text_.size(), text_.data(), nullptr}; }
    // The outcome once the reader has stopped: its fault, or a NUL byte it took for the end.
    Result<void> finish(bool ok) const;

    std::string_view text_;
    const Words* words_;
    std::size_t read_ = 0;
    std::size_t depth_ = 0;
    std::optional<std::string> fault_;
};

// One JSON value read by `handler` (derived from SaxCore), nothing but blanks after it.
template <class H>
Result<void> sax_read(H& handler) {
    static_assert(std::is_base_of_v<SaxCore, H>);
    SaxCore& core = handler;
    const bool ok = nlohmann::json::sax_parse(core.first(), core.last(), &handler, nlohmann::json::input_format_t::json,
                                              true);
    return core.finish(ok);
}

}  // namespace jsonsax
}  // namespace orvalis
