#pragma once
// A strict reader of flat JSON records: an object whose members come in any order (unknown ones
// skipped, none twice) or an array of the members' values in order. Descriptions give the
// position as line and column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvalis::updater::strict {

struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Object, Array } kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_ = 0;
    std::string text;
    size_t end = 0;  // byte offset just past the value
};

struct Record {
    std::string_view source;
    std::span<const std::string_view> names;
    std::vector<std::optional<Value>> values;  // by member, none when absent
    size_t end = 0;                            // byte offset of the record's end

    // "ligne L, colonne C" of a byte offset.
    std::string where(size_t offset) const;

    // Typed getters: an error names the member. A required member must be present and not null;
    // an optional one that is absent or null is none.
    Result<std::string> text(size_t i) const;
    Result<std::optional<std::string>> opt_text(size_t i) const;
    Result<bool> boolean(size_t i) const;
    Result<std::optional<bool>> opt_boolean(size_t i) const;
    Result<std::optional<std::uint64_t>> opt_u64(size_t i) const;
};

// `names` must outlive the record.
Result<Record> read_record(std::string_view text, std::span<const std::string_view> names);

}  // namespace orvalis::updater::strict
