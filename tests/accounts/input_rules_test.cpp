/*
 * Checks the rules for user names, addresses, nicknames and new passwords by comparing each
 * outcome with a short text. RuleOf turns a Result into "ok" or the JSON that names the field and
 * the broken rule, so most expectations are what a client would read in the answer. Boundary cases
 * sit on both sides of a limit and use multi-byte characters to show whether it counts characters
 * or bytes. The last test covers case folding, where two spellings must give the same key.
 */
#include "accounts/input_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "accounts_test_support.hpp"
#include "frame/envelope.hpp"
#include "frame/service_error.hpp"

namespace folio::accounts {
namespace {

using accounts_test::ScopedEnv;

// "ok", or the rule's data as the answer writes it.
template <typename T>
std::string RuleOf(const Result<T>& r) {
  if (r) return "ok";
  // The code and message are the same for each broken rule; what tells the rules apart is the
  // attached data.
  auto e = frame::errs::AsServiceError(r.error());
  EXPECT_EQ(e->Code, 400);
  EXPECT_EQ(e->Message, "invalid request parameters");
  // The template keyword is needed because the type of r depends on T. An error without data gives
  // "no data", which no case expects, so it fails visibly.
  auto data = r.error().template Find<frame::ErrorData>();
  return data ? frame::SerializeJson(data->data) : "no data";
}

TEST(InputRulesTest, UserNames) {
  // Several literals are split in two because a hex escape swallows each hex digit that follows:
  // in "\x8ba" the letter a would become part of the number. The trimmed blanks include an em
  // space, and "e" plus a combining accent is expected back as one composed letter.
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // the stored form, or the rule broken
  } cases[] = {
      {"plain", "ada", "ada"},
      {"blanks trimmed", " \t ada \xe2\x80\x83", "ada"},
      {"NFC", "Jose\xcc\x81", "Jos\xc3\xa9"},
      {"inner blank kept", "ada lovelace", "ada lovelace"},
      {"empty", "", R"({"field":"username","rule":"required"})"},
      {"only blanks", "   ", R"({"field":"username","rule":"required"})"},
      {"address", "victim@example.org", R"({"field":"username","rule":"no_at_sign"})"},
      {"full-width at sign",
       "victim\xef\xbc\xa0"
       "example.org",
       R"({"field":"username","rule":"no_at_sign"})"},
      {"newline", "a\nb", R"({"field":"username","rule":"no_control_characters"})"},
      {"zero-width space",
       "ad\xe2\x80\x8b"
       "a",
       R"({"field":"username","rule":"no_control_characters"})"},
      {"65 characters", std::string(65, 'x'),
       R"({"field":"username","rule":"max_length","limit":64})"},
      {"65 characters of two bytes",
       [] {
         std::string s;
         // Gives 65 characters in 130 bytes, one character over the limit of 64.
         for (int i = 0; i < 65; ++i) s += "\xc3\xa9";
         return s;
       }(),
       R"({"field":"username","rule":"max_length","limit":64})"},
      {"not UTF-8", "\xff", R"({"field":"username","rule":"utf8"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto normal = NormalizeUsername(c.raw);
    // A name accepted by mistake is compared with the rule's JSON and fails, and a wrongly refused
    // one fails against the stored form.
    if (normal) {
      EXPECT_EQ(*normal, c.want);
    } else {
      EXPECT_EQ(RuleOf(normal), c.want);
    }
  }
  // 64 characters in 128 bytes are kept unchanged; together with the 65-character case this shows
  // that the limit counts characters.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "\xc3\xa9";
  auto kept = NormalizeUsername(sixty_four);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, sixty_four);
}

TEST(InputRulesTest, AddressesNicknamesAndPasswords) {
  // Unset, so that the default minimum of 8 applies whatever the surrounding environment says.
  ScopedEnv min_length("PASSWORD_MIN_LENGTH", std::nullopt);
  const std::string long_local(243, 'a');  // 243 + "@example.org" = 255 bytes
  // The checks run while this table is being built, under the minimum in force at that moment, and
  // the loop below just compares. Passwords are bounded in two units: eight two-byte characters
  // satisfy the minimum, while the maximum of 1024 is counted in bytes.
  struct Case {
    const char* name;
    Result<void> result;
    std::string want;
  } cases[] = {
      {"bare address", CheckEmail("jose@example.org"), "ok"},
      {"international address",
       CheckEmail("j\xc3\xb6s\xc3\xa9@b\xc3\xbc"
                  "cher.example"),
       "ok"},
      {"display name", CheckEmail("J\xc3\xb6s\xc3\xa9 <jose@example.org>"),
       R"({"field":"email","rule":"bare_address"})"},
      {"comment", CheckEmail("jose@example.org (Jose)"),
       R"({"field":"email","rule":"bare_address"})"},
      {"blank", CheckEmail(" jose@example.org"), R"({"field":"email","rule":"bare_address"})"},
      {"no domain", CheckEmail("jose"), R"({"field":"email","rule":"bare_address"})"},
      {"empty", CheckEmail(""), R"({"field":"email","rule":"required"})"},
      {"255 bytes", CheckEmail(long_local + "@example.org"),
       R"({"field":"email","rule":"max_length","limit":254})"},
      {"nickname of 64", CheckNickname(std::string(64, 'n')), "ok"},
      {"empty nickname", CheckNickname(""), "ok"},
      {"nickname of 65", CheckNickname(std::string(65, 'n')),
       R"({"field":"nickname","rule":"max_length","limit":64})"},
      {"password of 8", CheckNewPassword("12345678"), "ok"},
      {"password of 8 characters in 16 bytes",
       CheckNewPassword("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "ok"},
      {"password of 7", CheckNewPassword("1234567"),
       R"({"field":"password","rule":"min_length","limit":8})"},
      {"empty password", CheckNewPassword(""), R"({"field":"password","rule":"required"})"},
      {"password of 1024 bytes", CheckNewPassword(std::string(1024, 'p')), "ok"},
      {"password of 1025 bytes", CheckNewPassword(std::string(1025, 'p')),
       R"({"field":"password","rule":"max_bytes","limit":1024})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuleOf(c.result), c.want);
  }
  // Eleven characters passed the default of 8 but fall short of 12. The limit in the answer must
  // be the configured one, not the default.
  ScopedEnv longer("PASSWORD_MIN_LENGTH", "12");
  EXPECT_EQ(RuleOf(CheckNewPassword("12345678901")),
            R"({"field":"password","rule":"min_length","limit":12})");
}

TEST(InputRulesTest, FoldingIgnoresCaseAndLookAlikeForms) {
  // Two folded forms are compared with each other, not with a literal, since what matters is that
  // both spellings meet.
  EXPECT_EQ(FoldCase("Ada"), FoldCase("ADA"));
  EXPECT_EQ(FoldCase("ada"), FoldCase("\xef\xbc\xa1\xef\xbd\x84\xef\xbd\x81"));  // full-width
  // The sharp s folds to "ss", so a folded text can have more letters than its source.
  EXPECT_EQ(FoldCase("Stra\xc3\x9f"
                     "e"),
            FoldCase("STRASSE"));
  // One side has a plain e with a combining accent, the other a single capital letter with the
  // accent built in, so folding must also compose.
  EXPECT_EQ(FoldCase("Jose\xcc\x81"), FoldCase("JOS\xc3\x89"));
  // Guards against a fold that meets the checks above by making different names equal.
  EXPECT_NE(FoldCase("ada"), FoldCase("adb"));
}

}  // namespace
}  // namespace folio::accounts
