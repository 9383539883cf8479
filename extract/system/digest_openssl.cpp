#include "system/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstdlib>

namespace {

// Fetched once: fetching the algorithm for each image would look it up in the library's
// shared store, under its lock, on every worker.
const EVP_MD* sha256()
{
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

} // namespace

void digest_image(const unsigned char* data, std::int32_t length, ImageDigest& digest)
{
    // The digest of bytes in memory fails only when the library cannot run at all, which
    // no report should hide behind a wrong value.
    if (sha256() == nullptr
        || EVP_Digest(data, static_cast<std::size_t>(length), digest.bytes, nullptr, sha256(), nullptr) != 1)
        std::abort();
}

DigestLibrary digest_library()
{
    return { "OpenSSL", OPENSSL_FULL_VERSION_STR, OpenSSL_version(OPENSSL_FULL_VERSION_STRING) };
}
