#pragma once
// Owned file descriptors and exact I/O on them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace orvalis::file {

// One open descriptor, closed when its owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Reads `len` bytes at `off`, retrying short and interrupted reads; stops early only at the end
// of the file. Answers how many bytes were read; the error is the system's description.
Result<size_t> pread_full(int fd, char* buf, size_t len, std::uint64_t off);

// Writes all of `data`, retrying short and interrupted writes; the error is the system's
// description.
Result<void> write_all(int fd, std::string_view data);

}  // namespace orvalis::file
