#include "frame/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace folio::frame {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, ParsesCommonSyntax) {
  struct Case {
    const char* name;
    const char* text;
    Pairs want;
  } cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"export prefix", "export A=1", {{"A", "1"}}},
      {"comments and blanks", "# c\n\n  A = x \n", {{"A", "x"}}},
      {"trailing comment", "A=x # note", {{"A", "x"}}},
      {"hash inside value", "A=x#y", {{"A", "x#y"}}},
      {"single quotes literal", "A='a \\n $b # c'", {{"A", "a \\n $b # c"}}},
      {"double quotes escapes", "A=\"l1\\nl2 \\\"q\\\"\"", {{"A", "l1\nl2 \"q\""}}},
      {"empty value", "A=\nB=''", {{"A", ""}, {"B", ""}}},
      {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"equals in value", "A=x=y", {{"A", "x=y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DotenvTest, RejectsMalformedText) {
  for (const char* text : {"NOEQUALS", "A=\"open", "=x", "A='x' tail", "1A=x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDotenv(text).ok());
  }
}

class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("folio-dotenv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* k : {"FOLIO_DE_A", "FOLIO_DE_B", "FOLIO_DE_C"}) ::unsetenv(k);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto p = dir_ / ".env";
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DotenvFileTest, PresentVariablesWinEvenWhenEmpty) {
  ::setenv("FOLIO_DE_A", "", 1);
  ::setenv("FOLIO_DE_B", "operator", 1);
  LoadDotenv(Write("FOLIO_DE_A=file\nFOLIO_DE_B=file\nFOLIO_DE_C=first\nFOLIO_DE_C=last\n"));
  EXPECT_STREQ(::getenv("FOLIO_DE_A"), "");
  EXPECT_STREQ(::getenv("FOLIO_DE_B"), "operator");
  EXPECT_STREQ(::getenv("FOLIO_DE_C"), "last");
}

TEST_F(DotenvFileTest, UnparsableFileIsIgnoredAsAWhole) {
  LoadDotenv(Write("FOLIO_DE_A=1\nbroken line\n"));
  EXPECT_EQ(::getenv("FOLIO_DE_A"), nullptr);
  LoadDotenv((dir_ / "missing.env").string());
  EXPECT_EQ(::getenv("FOLIO_DE_A"), nullptr);
}

}  // namespace
}  // namespace folio::frame
