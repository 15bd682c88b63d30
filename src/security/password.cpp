#include "security/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "frame/context.hpp"
#include "frame/hex.hpp"

namespace folio::security {
namespace {

constexpr int kCost = 10;
constexpr std::size_t kBcryptSize = 60;

bool IsBcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$" and 53 characters of bcrypt's base64. Checked
// here because crypt(3) would also accept the texts of other schemes (DES, SHA-crypt, ...).
bool IsBcryptHash(std::string_view h) {
  if (h.size() != kBcryptSize || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') {
    return false;
  }
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    if (!IsBcryptAlphabet(h[i])) return false;
  }
  return true;
}

// Bcrypt of `key` with the version, cost and salt of `setting`; null on failure. The work area
// is 32 KB, kept off the request thread's stack.
std::unique_ptr<crypt_data> Crypt(const std::string& key, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  if (crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data)) == nullptr) {
    return nullptr;
  }
  return data;
}

}  // namespace

std::string PasswordUtils::addSalt(std::string_view password, std::string_view salt) const {
  std::string input;
  input.reserve(password.size() + salt.size());
  input += password;
  input += salt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 of an in-memory buffer only fails when the library cannot allocate; an empty
  // pre-hash then matches no stored hash.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return frame::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> PasswordUtils::HashPassword(std::string_view password,
                                                std::string_view salt) const {
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  if (salt.empty()) return Error("password salt is empty");
  const std::string pre_hash = addSalt(password, salt);
  if (pre_hash.empty()) return Error("password pre-hash failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  auto data = Crypt(pre_hash, setting);
  if (data == nullptr) return Error(std::string("bcrypt: ") + std::strerror(errno));
  std::string hash(data->output);
  if (!IsBcryptHash(hash)) return Error("bcrypt: unexpected hash text");
  return hash;
}

bool PasswordUtils::VerifyPassword(std::string_view password, std::string_view hashed_password,
                                   std::string_view salt) const {
  // The chain is answered again on the pool; this answer is dropped.
  if (frame::MoveToPoolBeforeWaiting()) return false;
  if (hashed_password.empty() || salt.empty() || !IsBcryptHash(hashed_password)) return false;
  const std::string pre_hash = addSalt(password, salt);
  if (pre_hash.empty()) return false;
  auto data = Crypt(pre_hash, std::string(hashed_password));
  if (data == nullptr || std::strlen(data->output) != kBcryptSize) return false;
  return CRYPTO_memcmp(data->output, hashed_password.data(), kBcryptSize) == 0;
}

}  // namespace folio::security
