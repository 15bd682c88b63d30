/*
 * Feeds ParseAddress two tables of texts: those that hold exactly one mailbox and those it must
 * refuse. Accepted rows compare the display name and the address separately, which pins the
 * removal of comments and needless quotes as well as the split between the two. Refused rows check
 * that no value comes back and that the error text keeps its common prefix.
 */
#include "accounts/mail_address.hpp"

#include <gtest/gtest.h>

namespace folio::accounts {
namespace {

TEST(MailAddressTest, ParsesMailboxes) {
  struct Case {
    const char* name;
    std::string text;
    std::string display_name;
    std::string address;
  } cases[] = {
      {"bare address", "user@example.com", "", "user@example.com"},
      {"white space around", " \tuser@example.com  ", "", "user@example.com"},
      {"dotted local part", "first.last+tag@mail.example.com", "",
       "first.last+tag@mail.example.com"},
      {"atext specials", "!#$%&'*+-/=?^_`{|}~@example.com", "", "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"angle-addr alone", "<user@example.com>", "", "user@example.com"},
      {"name-addr", "Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com"},
      {"name runs of white space", "Jane   Q. Doe<jane@example.com>", "Jane Q. Doe",
       "jane@example.com"},
      {"quoted name", "\"Doe, Jane \\\"JD\\\"\" <jane@example.com>", "Doe, Jane \"JD\"",
       "jane@example.com"},
      {"comments", "(team) Jane (the boss) <jane@example.com> (work)", "Jane", "jane@example.com"},
      {"nested comment", "user@example.com (a (b) c)", "", "user@example.com"},
      {"quoted local part that needs quotes", "\"john doe\"@example.com", "",
       "\"john doe\"@example.com"},
      {"quoted local part that does not", "\"john\"@example.com", "", "john@example.com"},
      {"domain literal", "user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"UTF-8", "张三 <张三@例子.中国>", "张三", "张三@例子.中国"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MailAddress> a = ParseAddress(c.text);
    // Stops at the first text that fails to parse, since the checks below read through a and need
    // a value there.
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->name, c.display_name);
    EXPECT_EQ(a->address, c.address);
  }
}

TEST(MailAddressTest, RefusesWhatIsNotOneMailbox) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row can hold a zero byte: its length of 17 is 8 bytes before
    // the NUL, the NUL itself and 8 after. A plain C string would end at user@exa and test another
    // input.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", "   "},
      {"no at sign", "user.example.com"},
      {"no domain", "user@"},
      {"no local part", "@example.com"},
      {"two at signs", "a@b@example.com"},
      {"leading dot", ".user@example.com"},
      {"double dot", "us..er@example.com"},
      {"trailing dot in domain", "user@example.com."},
      {"space inside", "us er@example.com"},
      {"two addresses", "a@example.com, b@example.com"},
      {"group", "team: a@example.com;"},
      {"unclosed angle", "Jane <jane@example.com"},
      {"text after", "<jane@example.com> Jane"},
      {"empty angle", "Jane <>"},
      {"unquoted special in name", "Doe, Jane <jane@example.com>"},
      {"unclosed quote", "\"Jane <jane@example.com>"},
      {"unclosed comment", "(Jane jane@example.com"},
      {"CR LF", "user@example.com\r\nRCPT TO:<x@example.com>"},
      {"LF in the name", "Jane\n <jane@example.com>"},
      {"NUL", std::string("user@exa\0mple.com", 17)},
      {"invalid UTF-8",
       "us\xff"
       "er@example.com"},
      {"overlong UTF-8", "\xc0\xaf@example.com"},
      {"bracket in domain literal", "user@[1[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MailAddress> a = ParseAddress(c.text);
    EXPECT_FALSE(a) << a->address;
    // EXPECT_FALSE lets the loop go on after a wrongly accepted text, so the error is read only
    // when there is one.
    if (!a) {
      EXPECT_TRUE(a.error().Text().starts_with("invalid address: "));
    }
  }
}

}  // namespace
}  // namespace folio::accounts
