#pragma once
// What the strict JSON readers share: one strict reader of JSON text (RFC 8259, as nlohmann's
// reader accepts it) that hands its events to a handler with nlohmann's SAX interface while
// counting how far it has read, the nesting limit, the NUL byte after the value, and the fault's
// description with its place. Each reader derives its handler from `SaxCore`, adds its own
// events and rules, and gives its own words for these faults. The reading itself is ours, in one
// pass over the text without copies of it: nlohmann's own reader keeps every character read
// since its last string, number or literal (the whole of `[[],[],...]`) and takes about ten times
// as long. Its words are kept for faults of syntax: a faulty text is read again by nlohmann's
// reader, which describes the fault.
#include <cstddef>
#include <cstdint>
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

// The events of one reading, as the reader hands them to a handler.
class Events {
public:
    virtual ~Events() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool v) = 0;
    virtual bool number_integer(std::int64_t v) = 0;
    virtual bool number_unsigned(std::uint64_t v) = 0;
    virtual bool number_float(double v, const std::string& text) = 0;
    virtual bool string(std::string& v) = 0;
    virtual bool key(std::string& v) = 0;
    virtual bool start_object() = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;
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
    friend class Reader;

    // `what` followed by the place of `offset`, in the reader's words.
    std::string placed(std::string_view what, std::size_t offset) const;
    // Reads the text, handing each event to `events`; then finish.
    Result<void> read_all(Events& events);
    // The outcome once the reader has stopped: its fault, or a NUL byte it took for the end.
    Result<void> finish(bool ok) const;

    std::string_view text_;
    const Words* words_;
    std::size_t read_ = 0;
    std::size_t depth_ = 0;
    std::optional<std::string> fault_;
};

// The handler's own events behind the reader's.
template <class H>
class EventsOf final : public Events {
public:
    explicit EventsOf(H& h) : h_(h) {}
    bool null() override { return h_.null(); }
    bool boolean(bool v) override { return h_.boolean(v); }
    bool number_integer(std::int64_t v) override { return h_.number_integer(v); }
    bool number_unsigned(std::uint64_t v) override { return h_.number_unsigned(v); }
    bool number_float(double v, const std::string& text) override { return h_.number_float(v, text); }
    bool string(std::string& v) override { return h_.string(v); }
    bool key(std::string& v) override { return h_.key(v); }
    bool start_object() override { return h_.start_object(static_cast<std::size_t>(-1)); }
    bool end_object() override { return h_.end_object(); }
    bool start_array() override { return h_.start_array(static_cast<std::size_t>(-1)); }
    bool end_array() override { return h_.end_array(); }

private:
    H& h_;
};

// One JSON value read by `handler` (derived from SaxCore), nothing but blanks after it.
template <class H>
Result<void> sax_read(H& handler) {
    static_assert(std::is_base_of_v<SaxCore, H>);
    EventsOf<H> events(handler);
    SaxCore& core = handler;
    return core.read_all(events);
}

}  // namespace jsonsax
}  // namespace orvalis
