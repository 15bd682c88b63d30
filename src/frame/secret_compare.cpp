/*
 * CRYPTO_memcmp takes one length for both inputs; hashing turns each text into a digest of the
 * same size, so secrets of unequal length need no separate check.
 */
#include "frame/secret_compare.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace folio::frame {

bool SecretsEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace folio::frame
