// Slugs, reading time, times on the wire, search terms, cursors and entity tags.
#include <gtest/gtest.h>

#include "content/entry_wire.hpp"
#include "content/http_cache.hpp"
#include "content/search_terms.hpp"
#include "content/slug.hpp"
#include "content/time_format.hpp"
#include "content/unicode_text.hpp"

namespace folio::content {
namespace {

// A title of digits alone, or of digits and punctuation, derives an empty slug, as does one with
// no letters. "C++ in 2025" keeps its digits because letters stand beside them.
TEST(SlugTest, Derived) {
  struct Case {
    const char* title;
    std::string slug;
  };
  const Case cases[] = {
      {"Hello, World!", "hello-world"},
      {"  --Leading and trailing--  ", "leading-and-trailing"},
      {"C++ in 2025", "c-in-2025"},
      {"你好，世界", "你好-世界"},
      {"Ünïcode STRASSE", "ünïcode-strasse"},
      {"Cafe\xCC\x81", "caf\xC3\xA9"},  // decomposed é composes
      {"हिन्दी शीर्षक", "हिन्दी-शीर्षक"},   // combining vowel signs stay in the word
      {"🎉🎉", ""},
      {"2024", ""},
      {"2024-2025!", ""},
      {"", ""},
      {"Ελληνικά Κείμενα", "ελληνικά-κείμενα"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(DeriveSlug(c.title), c.slug);
  }
  // Cut at 80 characters, never in the middle of one, never ending in "-".
  std::string long_cjk;
  for (int i = 0; i < 100; ++i) long_cjk += "字";
  // The limit counts code points, not bytes: 100 characters of three bytes each are cut to 80
  // characters, which is 240 bytes.
  EXPECT_EQ(CountCodePoints(DeriveSlug(long_cjk)), 80u);
  // The full slug would be 79 letters, a hyphen and "b", 81 characters in all. Cutting at 80
  // leaves the hyphen last, so it goes too and 79 letters remain.
  EXPECT_EQ(DeriveSlug(std::string(79, 'a') + " b"), std::string(79, 'a'));
}

// A slug that is given is lowercased but otherwise refused rather than repaired: "a b" fails here,
// while the same text as a title would derive a slug.
TEST(SlugTest, Given) {
  struct Case {
    const char* given;
    const char* slug;  // nullptr: refused
  };
  const Case cases[] = {
      {"my-post", "my-post"}, {"My-Post", "my-post"}, {"中文-标题", "中文-标题"},
      {"v2", "v2"},           {"12345", nullptr},     {"", nullptr},
      {"a b", nullptr},       {"a--b", nullptr},      {"-a", nullptr},
      {"a-", nullptr},        {"a/b", nullptr},       {"a%2Fb", nullptr},
      {"\xff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto slug = NormalizeSlug(c.given);
    // Refused rows must branch off here, since comparing a std::string with a null pointer is
    // undefined.
    if (c.slug == nullptr) {
      EXPECT_FALSE(slug.ok());
    } else {
      ASSERT_TRUE(slug.ok());
      EXPECT_EQ(*slug, c.slug);
    }
  }
  EXPECT_TRUE(NormalizeSlug(std::string(80, 'a')).ok());
  EXPECT_FALSE(NormalizeSlug(std::string(81, 'a')).ok());
}

TEST(ReadingTimeTest, WordsAndCjkCharacters) {
  std::string words;
  // The counts are whole multiples of the reading rates: 714 words at 238 a minute take 3 minutes,
  // and 878 CJK characters at 439 a minute take 2.
  for (int i = 0; i < 238 * 3; ++i) words += "word ";
  std::string cjk;
  for (int i = 0; i < 439 * 2; ++i) cjk += "字";
  // One minute is the least ever reported, even for empty text.
  EXPECT_EQ(ReadingMinutes(""), 1);
  EXPECT_EQ(ReadingMinutes("one word"), 1);
  EXPECT_EQ(ReadingMinutes(words), 3);
  EXPECT_EQ(ReadingMinutes(cjk), 2);
  // Words and CJK characters are counted apart and their times added, 3 + 2 = 5.
  EXPECT_EQ(ReadingMinutes(words + cjk), 5);
}

TEST(TimeFormatTest, Rfc3339) {
  struct Case {
    const char* text;
    const char* back;  // nullptr: refused
  };
  // Accepted times come back in UTC: 13:51:22 at +08:00 is 05:51:22Z, and at -01:30 it is
  // 15:21:22Z. Digits past the sixth of a fraction are cut, not rounded (.123456789 gives
  // .123456), and second 60 becomes 59. An offset is required and needs its colon.
  const Case cases[] = {
      {"2026-12-21T13:51:22Z", "2026-12-21T13:51:22Z"},
      {"2026-12-21t13:51:22z", "2026-12-21T13:51:22Z"},
      {"2026-12-21 13:51:22+08:00", "2026-12-21T05:51:22Z"},
      {"2026-12-21T13:51:22.5-01:30", "2026-12-21T15:21:22.5Z"},
      {"2026-12-21T13:51:22.123456789Z", "2026-12-21T13:51:22.123456Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2999-01-01T00:00:00Z", nullptr},
      {"2026-12-21T24:00:00Z", nullptr},
      {"2026-12-21T13:51:22", nullptr},
      {"2026-12-21", nullptr},
      {"2026-12-21T13:51:22.Z", nullptr},
      {"2026-12-21T13:51:22+0800", nullptr},
      {"2026-12-21T13:51:22Z ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    if (c.back == nullptr) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(FormatRfc3339(*t), c.back);
    }
  }
}

TEST(SearchTermsTest, SplitAndPatterns) {
  // Tabs and the full-width space separate terms too, and a repeated term is kept only at its
  // first place.
  EXPECT_EQ(SplitTerms("  rust   c++ rust\t中文　检索 "),
            (std::vector<std::string>{"rust", "c++", "中文", "检索"}));
  EXPECT_EQ(SplitTerms("a b c d e f g h i j").size(), kMaxSearchTerms);
  // The index needs three characters, not three bytes: "中文" is six bytes long and still too short.
  EXPECT_TRUE(UsesTrigramIndex("abc"));
  EXPECT_TRUE(UsesTrigramIndex("全文检"));
  EXPECT_FALSE(UsesTrigramIndex("中文"));
  // The backslash escapes %, _ and itself, so that typed wildcards match literally between the two
  // added % signs.
  EXPECT_EQ(LikePattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
  EXPECT_TRUE(IsCjkBigram("中文"));
  EXPECT_TRUE(IsCjkBigram("かな"));
  EXPECT_FALSE(IsCjkBigram("中"));
  EXPECT_FALSE(IsCjkBigram("中文字"));
  EXPECT_FALSE(IsCjkBigram("中a"));
  EXPECT_FALSE(IsCjkBigram("ab"));
  // Pairs never span anything that is not CJK, and repeat once.
  EXPECT_EQ(CjkBigrams("我们的中文博客。中文 a字b 汉字"), "我们 们的 的中 中文 文博 博客 汉字");
  EXPECT_EQ(CjkBigrams("no cjk here"), "");
  // A quote inside a term is doubled, which keeps it within the quoted phrase instead of ending
  // it.
  EXPECT_EQ(FtsQuery({"say \"hi\"", "abc"}), "\"say \"\"hi\"\"\" AND \"abc\"");
}

TEST(CursorTest, RoundTripAndRefusals) {
  // The time ends in 789 nanoseconds, so an encoding that kept only microseconds would fail the
  // comparison below.
  const Cursor c{
      .relevance = 2, .at = TimePoint{std::chrono::nanoseconds{1766325082123456789}}, .id = 42};
  const std::string text = EncodeCursor(ListOrder::kNewest, c);
  auto back = DecodeCursor(text, ListOrder::kNewest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relevance, 2);
  EXPECT_EQ(back->at, c.at);
  EXPECT_EQ(back->id, 42u);
  // A cursor is good only for the order it was made for, and one extra character at the end spoils
  // it.
  EXPECT_FALSE(DecodeCursor(text, ListOrder::kOldest));
  EXPECT_FALSE(DecodeCursor(text + "A", ListOrder::kNewest));
  EXPECT_FALSE(DecodeCursor("", ListOrder::kNewest));
  EXPECT_FALSE(DecodeCursor("bjoxOjI6MA", ListOrder::kNewest));  // "n:1:2:0": id 0
}

TEST(HttpCacheTest, IfNoneMatch) {
  const std::string tag = StrongETag("body");
  EXPECT_EQ(tag, StrongETag("body"));
  EXPECT_NE(tag, StrongETag("body "));
  EXPECT_EQ(tag.size(), 34u);
  struct Case {
    std::string header;
    bool holds;
  };
  // A W/ prefix does not prevent a match, and empty list members are skipped. A tag without its
  // opening quote does not match, nor does a good tag that follows malformed text.
  const Case cases[] = {
      {tag, true},
      {"W/" + tag, true},
      {"\"a\", " + tag, true},
      {"*", true},
      {"\"a\"", false},
      {tag.substr(1), false},
      {"", false},
      {"\"a\",,  W/" + tag, true},
      {"garbage " + tag, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(IfNoneMatchHolds(c.header, tag), c.holds);
  }
}

}  // namespace
}  // namespace folio::content
