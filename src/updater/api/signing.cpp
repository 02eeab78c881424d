// The request signature.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "updater/api/signing.hpp"
#include "util/text.hpp"

namespace orvalis::updater {

SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token) {
    return sign_request(code_app, secret_key, token, std::chrono::system_clock::now());
}

SignedHeaders sign_request(std::string_view code_app, std::string_view secret_key, std::string_view token,
                           std::chrono::system_clock::time_point now) {
    // Seconds since the clock's epoch; a negative count is clamped, so the timestamp is "0" and
    // never carries a minus sign.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string timestamp = std::to_string(secs > 0 ? secs : 0);

    std::string message;
    message.reserve(code_app.size() + timestamp.size());
    // The signed message is the code followed directly by the timestamp: "AB" at 42 seconds gives
    // "AB42".
    message.append(code_app).append(timestamp);

    // HMAC() hashes keys longer than the block size itself; a zero-length key needs a valid pointer.
    static const unsigned char no_key = 0;
    const unsigned char* key = secret_key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(secret_key.data());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // The key length is cast to the int that HMAC() takes; mac_len receives 32 for SHA-256.
    HMAC(EVP_sha256(), key, static_cast<int>(secret_key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &mac_len);

    // Those 32 bytes become 64 lower-case hex digits; the token is passed through unsigned.
    return SignedHeaders{std::string(token), std::string(code_app), timestamp, text::hex_lower(mac, mac_len)};
}

}  // namespace orvalis::updater
