/*
 * Checks the account assets built into the program against the source tree: the exact list of
 * entries, the template's bytes, and the error text for paths that name no readable file. The
 * tests only read the shared AssetsFS object, so they can run in any order.
 */
#include "accounts/assets_fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace folio::accounts {
namespace {

TEST(AssetsFsTest, HoldsExactlyTheTemplateAndItsFolders) {
  struct Want {
    std::string_view path;
    AssetKind kind;
  } want[] = {
      {"assets", AssetKind::kFolder},
      {"assets/email", AssetKind::kFolder},
      {"assets/email/verification-code.tmpl", AssetKind::kFile},
  };
  // Fatal on purpose: the loop indexes Entries() up to the expected count. Order matters as well,
  // with each folder ahead of its contents.
  ASSERT_EQ(AssetsFS.Entries().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(AssetsFS.Entries()[i].path, want[i].path);
    EXPECT_EQ(AssetsFS.Entries()[i].kind, want[i].kind);
  }
}

TEST(AssetsFsTest, TemplateIsTheSourceFileOf1761Bytes) {
  Result<std::string_view> data = AssetsFS.ReadFile("assets/email/verification-code.tmpl");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->size(), 1761u);
  // Binary mode keeps line endings untouched for the byte comparison. If the file cannot be
  // opened, source stays empty and the comparison fails against a filled template.
  std::ifstream in(FOLIO_SOURCE_DIR "/assets/email/verification-code.tmpl", std::ios::binary);
  std::ostringstream source;
  source << in.rdbuf();
  EXPECT_EQ(*data, source.str());
}

// Paths are matched literally, so a trailing slash or ".." finds nothing. Only an exact folder
// path gets the "read" error; the others get "open".
TEST(AssetsFsTest, ReadFileFailsForFoldersAndMissingPaths) {
  struct Case {
    const char* name;
    std::string_view path;
    std::string_view error;
  } cases[] = {
      {"folder", "assets/email", "read assets/email: is a folder"},
      {"folder with slash", "assets/email/", "open assets/email/: file does not exist"},
      {"missing", "assets/email/none.tmpl", "open assets/email/none.tmpl: file does not exist"},
      {"not cleaned", "assets/email/../email/verification-code.tmpl",
       "open assets/email/../email/verification-code.tmpl: file does not exist"},
      {"relative to the folder", "email/verification-code.tmpl",
       "open email/verification-code.tmpl: file does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string_view> data = AssetsFS.ReadFile(c.path);
    // Stops the whole test at the first path that unexpectedly succeeds, since there would be no
    // error to read below.
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace folio::accounts
