// SHA-256 through libcrypto's one-shot digest.
#include "update/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace vtx {

std::string Sha256Text(std::span<const uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        return ""; // never taken for a match: an empty digest is "none recorded"
    }
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

} // namespace vtx
