#pragma once
// Answer bodies as UTF-8 text, decoded piece by piece as they arrive by the charset their
// Content-Type names, so that a bound can hold on the decoded text while it grows.
#include <iconv.h>

#include <string>
#include <string_view>

namespace orvalis::updater::detail {

class BodyDecoder {
public:
    // UTF-8 when the Content-Type names no charset or one the system does not know.
    explicit BodyDecoder(std::string_view content_type);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Appends the text of `bytes` to `out`, malformed sequences replaced; a sequence that the
    // piece's end cuts waits for the next piece. False, with `out` left no longer than `limit`,
    // when the text would grow past `limit`.
    bool feed(std::string_view bytes, std::string& out, std::size_t limit = std::string::npos);
    // The end of the body: what still waits is malformed.
    bool finish(std::string& out, std::size_t limit = std::string::npos);

private:
    bool convert(std::string_view bytes, std::string& out, bool last, std::size_t limit);

    iconv_t cd_;  // (iconv_t)-1: UTF-8
    std::string carry_;
};

}  // namespace orvalis::updater::detail
