#include "system/digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace {

// Opened once and kept for the whole run: a handle of an algorithm may be used by several
// threads at once.
BCRYPT_ALG_HANDLE sha256()
{
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? opened : nullptr;
    }();
    return algorithm;
}

} // namespace

void digest_image(const unsigned char* data, std::int32_t length, ImageDigest& digest)
{
    // The digest of bytes in memory fails only when the system cannot compute it at all,
    // which no report should hide behind a wrong value.
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (sha256() == nullptr || BCryptCreateHash(sha256(), &hash, nullptr, 0, nullptr, 0, 0) != 0)
        std::abort();
    const bool digested = BCryptHashData(hash, const_cast<unsigned char*>(data), static_cast<ULONG>(length), 0) == 0
        && BCryptFinishHash(hash, digest.bytes, sizeof digest.bytes, 0) == 0;
    BCryptDestroyHash(hash);
    if (!digested)
        std::abort();
}

DigestLibrary digest_library() { return { "bcrypt", "", "" }; }
