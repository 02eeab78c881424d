#pragma once
// Positions in a JSON text for the strict readers' fault descriptions.
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace orvalis::jsonpos {

// A character iterator handed to nlohmann's readers that records how far the reader has read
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

// Line (from 1) and column of an offset, as the JSON reader counts: the column is the number of
// characters read on the line.
inline std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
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

}  // namespace orvalis::jsonpos
