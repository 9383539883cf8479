#pragma once

#include <cstddef>
#include <cstdint>

// The SHA-256 digest of an image, for the report: OpenSSL's libcrypto computes it on
// POSIX systems (digest_openssl.cpp), the system's own cryptography on Windows
// (digest_windows.cpp).

/// A SHA-256 digest: 32 bytes.
struct ImageDigest {
    unsigned char bytes[32];
};

/// Compute into `digest` the SHA-256 digest of the `length` bytes at `data`. Safe to call
/// from several threads at once.
void digest_image(const unsigned char* data, std::int32_t length, ImageDigest& digest);

/// The library that computes the digests: its name, and its version as the program was
/// built with it and as the program runs now ("" where it has none to tell).
struct DigestLibrary {
    const char* name;
    const char* built_version;
    const char* running_version;
};
DigestLibrary digest_library();
