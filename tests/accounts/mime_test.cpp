/*
 * Checks the writers of mail text: the quoted-printable body, header and address fields, dates and
 * the whole message. Small inputs are compared with exact output. Long or non-ASCII inputs are
 * encoded, checked line by line for length and form, and then read back by the decoders below,
 * which return nullopt for malformed input so that a bad encoding cannot pass as a good round
 * trip. Lines is shared by the body decoder and the line checks.
 */
#include "accounts/mime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <vector>

namespace folio::accounts {
namespace {

// Splits at CR LF only, so a lone CR or LF stays inside its line. What follows the last break is
// also a line: "a\r\n" gives "a" and "", and an empty text gives one empty line. The result
// therefore has at least one element.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
}

// Takes upper-case digits only. An escape such as =3d yields -1 and makes the decoders refuse the
// text, as quoted-printable calls for upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoders, written from RFC 2045 and RFC 2047 independently of the encoders.
std::optional<std::string> DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    std::string_view l = line;
    // A trailing = is a soft break: it is dropped and the next line is joined on directly. Other
    // lines get their CR LF back at the end of the loop.
    const bool soft = l.ends_with('=');
    if (soft) l.remove_suffix(1);
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] != '=') {
        out += l[i];
        continue;
      }
      // An escape needs two digits on the same line, so one split by a soft break is refused here.
      // For "=3D" the values are 3 and 13, and 3 * 16 + 13 = 61 is the equals sign.
      if (i + 2 >= l.size()) return std::nullopt;
      const int hi = HexValue(l[i + 1]);
      const int lo = HexValue(l[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!soft) out += "\r\n";
  }
  out.resize(out.size() - 2);  // the last line has no break after it
  return out;
}

// The text of a folded header value made of encoded words only; nullopt when a word is malformed.
std::optional<std::string> DecodeEncodedWords(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // White space between adjacent encoded words belongs to the folding and is not text. A space
    // that does belong to the value has to be written inside a word, as _ or =20.
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\r' || value[pos] == '\n')) {
      ++pos;
    }
    if (pos == value.size()) break;
    // The prefix is 10 characters long. Anything else at this position, plain text included, makes
    // the value malformed.
    if (value.compare(pos, 10, "=?UTF-8?q?") != 0) return std::nullopt;
    // The search starts after the prefix because the prefix ends in a question mark. In
    // "=?UTF-8?q?=E9..." that mark and the first escape would otherwise be taken for the closing
    // "?=".
    const std::size_t end = value.find("?=", pos + 10);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view q = value.substr(pos + 10, end - pos - 10);
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '_') {
        out += ' ';
      } else if (q[i] == '=') {
        if (i + 2 >= q.size() || HexValue(q[i + 1]) < 0 || HexValue(q[i + 2]) < 0) {
          return std::nullopt;
        }
        out += static_cast<char>(HexValue(q[i + 1]) * 16 + HexValue(q[i + 2]));
        i += 2;
      } else if (q[i] == '?' || q[i] == ' ') {
        return std::nullopt;
      } else {
        out += q[i];
      }
    }
    pos = end + 2;
  }
  return out;
}

// The last rows fix where a line is broken: 75 characters stay whole, and the 76th moves down
// behind a soft break, whose = brings the first line to 76. With 74 characters before it, =3D
// would reach 77, so the whole escape moves to the next line.
TEST(MimeTest, QuotedPrintableEncodesWhatMustBe) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "hello, world", "hello, world"},
      {"equals sign", "a=b", "a=3Db"},
      {"LF becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF kept", "a\r\nb", "a\r\nb"},
      {"lone CR", "a\rb", "a=0Db"},
      {"space at a line end", "a \nb ", "a=20\r\nb=20"},
      {"tab at a line end", "a\t\r\nb", "a=09\r\nb"},
      {"inner white space", "a \tb", "a \tb"},
      {"UTF-8", "验证", "=E9=AA=8C=E8=AF=81"},
      {"control and DEL", std::string("\x01\x7f", 2), "=01=7F"},
      {"dot at a line start", ".\n.x", ".\r\n.x"},
      {"75 characters fit", std::string(75, 'a'), std::string(75, 'a')},
      {"76 characters are broken", std::string(76, 'a'), std::string(75, 'a') + "=\r\na"},
      {"an escape is not split", std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out);
  }
}

TEST(MimeTest, QuotedPrintableRoundTripsWithShortLines) {
  std::string mixed;
  // Every seventh piece, from i = 0 on, ends its line with a space before the LF, so white space
  // at line ends is mixed with multi-byte characters and soft breaks at shifting positions.
  for (int i = 0; i < 40; ++i) mixed += "验证码 code=" + std::to_string(i) + (i % 7 ? " " : " \n");
  const std::string inputs[] = {
      mixed,
      std::string(500, 'x'),
      std::string(300, ' ') + "\n" + std::string(300, '\t'),
      std::string(200, '=') + "\r\n\r\n",
  };
  for (const std::string& in : inputs) {
    const std::string encoded = EncodeQuotedPrintable(in);
    for (const std::string& line : Lines(encoded)) {
      EXPECT_LE(line.size(), 76u) << line;
      // White space at a line end may be lost in transport, so it must be escaped or followed by a
      // soft break.
      EXPECT_FALSE(line.ends_with(' ') || line.ends_with('\t')) << line;
    }
    std::string want;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The encoder turns a lone LF into CR LF but keeps an existing CR LF, so the expected text
      // gets a CR only where none stands before the LF. The test for i == 0 keeps in[i - 1] within
      // the string.
      if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) want += '\r';
      want += in[i];
    }
    EXPECT_EQ(DecodeQuotedPrintable(encoded), want);
  }
}

TEST(MimeTest, HeaderValuesOutsideAsciiBecomeFoldedEncodedWords) {
  struct Case {
    const char* name;
    std::string field;
    std::string value;
  } cases[] = {
      {"verification subject", "Subject", "验证你的电子邮件 / Verify your email"},
      {"long mixed subject", "Subject",
       "一二三四五六七八九十 mixed with ASCII words, then "
       "一二三四五六七八九十一二三四五六七八九十"},
      {"line break cannot start a field", "Subject", "Hi\r\nBcc: victim@example.com"},
      {"four-byte characters", "Subject", std::string(30, ' ') + "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
      {"underscore and question mark", "Subject", "a_b?c=d 验"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = WriteHeaderField(c.field, c.value);
    ASSERT_TRUE(field.starts_with(c.field + ": =?UTF-8?q?"));
    ASSERT_TRUE(field.ends_with("\r\n"));
    // The final CR LF is cut off first. Lines would otherwise add an empty last line, which could
    // not start with an encoded word.
    const std::vector<std::string> lines = Lines(field.substr(0, field.size() - 2));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 76u) << lines[i];
      if (i > 0) {
        EXPECT_TRUE(lines[i].starts_with(" =?UTF-8?q?")) << lines[i];
      }
      // Each word decodes to whole characters on its own.
      const std::string word = lines[i].substr(i == 0 ? c.field.size() + 2 : 1);
      std::optional<std::string> decoded = DecodeEncodedWords(word);
      ASSERT_TRUE(decoded) << word;
      if (!decoded->empty()) {
        const auto last = static_cast<unsigned char>(decoded->back());
        // The last byte must be ASCII or a UTF-8 continuation byte (10xxxxxx). A lead byte here,
        // such as the E9 of 验, would mean that the character was cut right after it.
        EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << word;
      }
    }
    // Decoding the field as a whole shows that nothing is lost or added between words. In the row
    // with Bcc, the line break must come back as part of the value, having travelled as escapes.
    EXPECT_EQ(DecodeEncodedWords(field.substr(c.field.size() + 2)), c.value);
  }
}

// In the folded row the first line has 73 characters, and " second" would bring it to 80, past 76.
// The break goes before that space, which then starts the next line, so unfolding restores the
// value. A value without spaces offers no such place and stays on one long line.
TEST(MimeTest, AsciiHeaderValuesAreFoldedAtSpaces) {
  struct Case {
    const char* name;
    std::string value;
    std::string field;
  } cases[] = {
      {"short", "Hello", "Subject: Hello\r\n"},
      {"tab is printable here", "a\tb", "Subject: a\tb\r\n"},
      {"folded", "This subject line is long enough that it has to be folded onto a second line",
       "Subject: This subject line is long enough that it has to be folded onto a\r\n"
       " second line\r\n"},
      {"a word longer than a line stays whole", std::string(90, 'x'),
       "Subject: " + std::string(90, 'x') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteHeaderField("Subject", c.value), c.field);
  }
}

// A value that parses is rebuilt from its name and address, and only the name is ever put into an
// encoded word. A value that does not parse is still written: as it stands when it is plain ASCII,
// or as one encoded word when it holds a line break, so it cannot begin a second field.
TEST(MimeTest, AddressFieldsAreWrittenCanonically) {
  struct Case {
    const char* name;
    std::string value;
    std::string field;
  } cases[] = {
      {"bare", "user@example.com", "To: user@example.com\r\n"},
      {"padded", "  user@example.com ", "To: user@example.com\r\n"},
      {"name-addr", "Jane Doe <jane@example.com>", "To: Jane Doe <jane@example.com>\r\n"},
      {"special in name", "\"Doe, Jane\" <jane@example.com>",
       "To: \"Doe, Jane\" <jane@example.com>\r\n"},
      {"name outside ASCII", "张三 <zs@example.com>",
       "To: =?UTF-8?q?=E5=BC=A0=E4=B8=89?= <zs@example.com>\r\n"},
      {"not an address", "not an address", "To: not an address\r\n"},
      {"not an address, with a line break", "a@b\r\nBcc: c@d",
       "To: =?UTF-8?q?a=40b=0D=0ABcc=3A_c=40d?=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAddressField("To", c.value), c.field);
  }
}

TEST(MimeTest, DatesAreRfc5322) {
  struct Case {
    const char* name;
    std::time_t t;
    // Seconds east of UTC. The time 1136239445 is 22:04:05 UTC on 2 January, so an offset of 5 *
    // 3600 + 1800 gives 03:34:05 on the 3rd, and the weekday has to move along with the date.
    long offset;
    std::string want;
  } cases[] = {
      {"epoch", 0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"west of Greenwich", 1136239445, -7 * 3600, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"half hour", 1136239445, 5 * 3600 + 1800, "Tue, 03 Jan 2006 03:34:05 +0530"},
      {"quarter hour", 1136239445, 5 * 3600 + 2700, "Tue, 03 Jan 2006 03:49:05 +0545"},
      {"leap day", 951782400, 8 * 3600, "Tue, 29 Feb 2000 08:00:00 +0800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatMailDate(c.t, c.offset), c.want);
  }
}

TEST(MimeTest, LocalDateUsesTheZoneOfTheProcess) {
  const char* old = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "America/Denver", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalMailDate(1136239445), "Mon, 02 Jan 2006 15:04:05 -0700");
  // A July date in the same zone has to give -0600, so the offset must be taken for the date being
  // written and not once for the process. Both checks are EXPECT and not ASSERT, so that the zone
  // is restored below even when one fails.
  EXPECT_EQ(FormatLocalMailDate(1152000000), "Tue, 04 Jul 2006 02:00:00 -0600");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(MimeTest, MessageHasItsHeaderInOrderThenTheBody) {
  MailMessage message;
  message.from = "noreply@example.com";
  message.to = "user@example.com";
  message.subject = "Hello";
  message.body = "<p>a=b</p>\n";
  message.date = "Mon, 02 Jan 2006 15:04:05 -0700";
  struct Case {
    const char* name;
    bool is_html;
    std::string type;
  } cases[] = {{"html", true, "text/html"}, {"plain", false, "text/plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message.is_html = c.is_html;
    // Comparing the whole text pins the field order, the blank line before the body and the
    // encoding of the body, where = becomes =3D and the LF becomes CR LF. Only the media type
    // differs between the rows.
    EXPECT_EQ(WriteMessage(message),
              "Mime-Version: 1.0\r\n"
              "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
              "From: noreply@example.com\r\n"
              "To: user@example.com\r\n"
              "Subject: Hello\r\n"
              "Content-Type: " +
                  c.type +
                  "; charset=UTF-8\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n"
                  "\r\n"
                  "<p>a=3Db</p>\r\n");
  }
}

}  // namespace
}  // namespace folio::accounts
