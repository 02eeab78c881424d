#pragma once
// The signature of a request to the update server: the HMAC-SHA256 of the practice code followed
// by the time in seconds, keyed with the practice's update key (which is never sent).
#include <chrono>
#include <string>
#include <string_view>

namespace orvalis::updater {

struct SignedHeaders {
    std::string token;
    std::string code_app;
    std::string timestamp;  // decimal seconds since 1970, "0" before
    std::string signature;  // 64 lower-case hex digits
};

SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token);
// The same at a given instant (the clock is the caller's).
SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token,
                           std::chrono::system_clock::time_point now);

}  // namespace orvalis::updater
