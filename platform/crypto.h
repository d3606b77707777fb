// Hashing and random bytes for the access password, over Qt's implementations. Byte strings go in
// as std::string_view (any bytes, not only text) and come out as std::uint8_t containers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256Digest Sha256(std::string_view bytes);
// The SHA-256 digest of the file at `path`, read in pieces (a large file is not held whole).
// False when it is not a regular file or cannot be read to its end.
bool Sha256OfFile(const std::string& path, Sha256Digest& digest);

// PBKDF2 with HMAC-SHA256 (RFC 8018): `length` bytes derived from `password` and `salt` in
// `iterations` rounds. Returns an empty vector when `iterations` or `length` is below 1, or when
// the length is more than PBKDF2 can derive.
std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       int iterations, std::size_t length);

// `count` bytes from the operating system's cryptographic random source.
std::vector<std::uint8_t> RandomBytes(std::size_t count);
