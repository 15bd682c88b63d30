/*
 * Pins down how passwords become stored hashes and how stored hashes are checked. addSalt turns
 * password and salt into a 64 character hex SHA-256 digest, and that digest, not the password, is
 * what bcrypt hashes; a hash verifies only with the salt it was made with. The cases compare
 * against digests and hashes made elsewhere, verify freshly made hashes, and feed in strings that
 * are no matching bcrypt hash, for which the answer is a plain false.
 */
#include "security/password.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace folio::security {
namespace {

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kSalt = "pepper";

// Digests computed once with Python's hashlib.
TEST(PasswordTest, PreHashIsHexSha256OfPasswordThenSalt) {
  struct Case {
    const char* name;
    std::string password;
    std::string salt;
    const char* want;
  } cases[] = {
      {"empty password: SHA-256 of the salt alone", "", "pepper",
       "8cbbcf29d9cef89675c5f5c1dcfe827d0570416a5aaba30dd0de159661ad905b"},
      {"ascii", kPassword, kSalt,
       "048a04a24af9743ed68d07b21886fb563f5522002fc001052a778716e7264db3"},
      {"utf-8 bytes", "p\xC3\xA4ssw\xC3\xB6rd\xE2\x9C\x93", "s\xC3\xA5lt",
       "143183789176754c6d5d9ad1b0fa31d37d558bc37148ce0bacd9a1891b508db1"},
      {"500 characters", std::string(500, 'x'), kSalt,
       "a77b0f75d3b09fa5c1adca43113e82d49b8952a035ac97f9d0cab3f07bc616cd"},
  };
  // Whatever the input length, the digest has 64 characters and so fits within bcrypt's 72 bytes.
  // The exact text comparison also fixes lowercase hex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Password.addSalt(c.password, c.salt), c.want);
  }
}

// Hashes of addSalt(kPassword, kSalt) made once with Python's bcrypt module; the $2y$ one is its
// $2b$ hash with the tag changed, as PHP writes them.
TEST(PasswordTest, VerifiesHashesOfAnotherBcrypt) {
  // Each string carries its own cost and bcrypt salt, which verification has to take from it. Work
  // doubles per cost step, so a cost 10 hash takes 64 times the work of a cost 04 one.
  const char* hashes[] = {
      "$2a$04$TuVpe/Unkug1SRXJOeX.oOJihn0T/uaXnx51s4yngTTzPBclDBTrK",
      "$2b$05$UwdEnwIA8hbUySqgUQtwiuJV6mMSZdPlv3xgUoJW2YoKonz8qPp.K",
      "$2b$04$Mf1uqs79rVC0njtMaUC8nuxJ6JzYSfzKrKHxOtfaeoWb.o2/M83W2",
      "$2y$04$Mf1uqs79rVC0njtMaUC8nuxJ6JzYSfzKrKHxOtfaeoWb.o2/M83W2",
      "$2a$06$ZAKox7gD48kL2RTzOPMsMOOdkug0kfC3ztkkve0vFZjA.oyf8Sv0C",
      "$2a$10$kOCKuXlx.4eDCszXwuYM3uK/oxnCd3Grka1AdDPAU4uc2QLBuHJcy",
  };
  for (const char* h : hashes) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(Password.VerifyPassword(kPassword, h, kSalt));
    EXPECT_FALSE(Password.VerifyPassword("correct horse battery stapler", h, kSalt));
    EXPECT_FALSE(Password.VerifyPassword(kPassword, h, "peppers"));
  }
}

TEST(PasswordTest, HashPasswordMakesFreshCost10Hashes) {
  // Beyond bcrypt's 72 bytes: only the pre-hash reaches bcrypt, so every character counts.
  const std::string long_password = std::string(300, 'x') + "!";
  auto first = Password.HashPassword(long_password, kSalt);
  auto second = Password.HashPassword(long_password, kSalt);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // 7 characters of tag and cost, 22 of bcrypt salt and 31 of digest.
  EXPECT_EQ(first->size(), 60u);
  EXPECT_EQ(first->substr(0, 7), "$2a$10$");
  EXPECT_EQ(first->find_first_not_of(
                "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
            std::string::npos)
      << *first;
  // bcrypt's own salt differs per call, so equal input still gives different hashes.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(Password.VerifyPassword(long_password, *first, kSalt));
  EXPECT_TRUE(Password.VerifyPassword(long_password, *second, kSalt));
  EXPECT_FALSE(Password.VerifyPassword(std::string(300, 'x') + "?", *first, kSalt));
  EXPECT_FALSE(Password.VerifyPassword(long_password, *first, "other salt"));
}

TEST(PasswordTest, HashPasswordFailsForAnEmptySalt) {
  EXPECT_FALSE(Password.HashPassword(kPassword, "").ok());
}

TEST(PasswordTest, AnythingButAMatchingBcryptHashIsFalse) {
  // This hash verifies in the list above, so a case built from it fails by its own change alone.
  // It ends in K, and K and L differ only in a bit that carries no digest data, so the last case
  // holds only if the text is compared, not the decoded bytes.
  const std::string good = "$2a$04$TuVpe/Unkug1SRXJOeX.oOJihn0T/uaXnx51s4yngTTzPBclDBTrK";
  // In these cases substr(4) drops "$2a$" and substr(6) drops "$2a$04", which leaves the remaining
  // salt and digest intact.
  struct Case {
    const char* name;
    std::string hash;
    std::string salt;
  } cases[] = {
      {"empty hash (account from an identity provider)", "", kSalt},
      {"empty salt", good, ""},
      {"plain password in the column", kPassword, kSalt},
      {"pre-hash in the column", Password.addSalt(kPassword, kSalt), kSalt},
      {"unknown tag $2x$", "$2x$" + good.substr(4), kSalt},
      {"tag $2$", "$2$04" + good.substr(6), kSalt},
      {"cost 03", "$2a$03" + good.substr(6), kSalt},
      {"cost 32", "$2a$32" + good.substr(6), kSalt},
      {"cost not digits", "$2a$0x" + good.substr(6), kSalt},
      {"one character short", good.substr(0, 59), kSalt},
      {"one character long", good + "a", kSalt},
      {"character outside bcrypt's base64", good.substr(0, 30) + "-" + good.substr(31), kSalt},
      {"NUL inside", good.substr(0, 30) + std::string(1, '\0') + good.substr(31), kSalt},
      {"last character changed", good.substr(0, 59) + "L", kSalt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Password.VerifyPassword(kPassword, c.hash, c.salt));
  }
}

// crypt(3) takes these as valid hashes of the pre-hash in other schemes; only bcrypt counts.
TEST(PasswordTest, HashesOfOtherCryptSchemesAreFalse) {
  const std::string pre_hash = Password.addSalt(kPassword, kSalt);
  for (const char* setting : {"ab", "$1$abcdefgh$", "$5$saltsalt$", "$6$saltsalt$"}) {
    SCOPED_TRACE(setting);
    // crypt_rn writes its hash into this buffer and returns a pointer into it, so the buffer has
    // to live through the check.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(pre_hash.c_str(), setting, data.get(), sizeof(crypt_data));
    if (hash == nullptr) continue;  // scheme disabled in this libcrypt
    EXPECT_FALSE(Password.VerifyPassword(kPassword, hash, kSalt));
  }
}

}  // namespace
}  // namespace folio::security
