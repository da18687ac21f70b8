// The cryptographic digest that tells a backup from one another user made to look like it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vtx {

// The SHA-256 of bytes, 64 lowercase hexadecimal digits (libcrypto's). A CRC-32 can be forged to
// any value by changing four bytes; this cannot be matched by a file made on purpose.
[[nodiscard]] std::string Sha256Text(std::span<const uint8_t> bytes);

} // namespace vtx
