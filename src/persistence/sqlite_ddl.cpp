/*
 * Scans CREATE TABLE text character by character, without a full SQL parser. SplitTableItems cuts
 * the outer parentheses into items, and ItemColumn then tells which column an item defines, if it
 * defines one. Both rely on SkipQuotedOrComment, so that commas, parentheses and spaces inside
 * quoted names do not count as structure.
 */
#include "persistence/sqlite_ddl.hpp"

#include <array>

#include "frame/ascii.hpp"

namespace folio::persistence {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Index just past a quoted token or comment that starts at s[i], or i when none starts there.
std::size_t SkipQuotedOrComment(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    const auto end = s.find('\n', i);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    const auto end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  // Zero means that no quoted token starts here.
  char close = 0;
  if (c == '\'' || c == '"' || c == '`') close = c;
  if (c == '[') close = ']';
  if (close == 0) return i;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != close) continue;
    // A doubled quote stands for itself inside the token.
    if (close != ']' && k + 1 < s.size() && s[k + 1] == close) {
      ++k;
      continue;
    }
    return k + 1;
  }
  // An unterminated token runs to the end of the text.
  return s.size();
}

// Text without a matching pair of quotes comes back unchanged.
std::string Unquote(std::string_view token) {
  if (token.size() >= 2) {
    const char open = token.front();
    const char close = open == '[' ? ']' : open;
    if ((open == '"' || open == '`' || open == '\'' || open == '[') && token.back() == close) {
      std::string out;
      for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        out += token[i];
        // Keeps one of two doubled quotes: "a""b" gives a"b. Brackets have no such escape.
        if (close != ']' && token[i] == close && i + 2 < token.size() && token[i + 1] == close) ++i;
      }
      return out;
    }
  }
  return std::string(token);
}

}  // namespace

// Only commas at depth 1 separate items: t(a INT, b DECIMAL(10,2)) gives "a INT" and "b
// DECIMAL(10,2)". Text without a closed outer list is an error.
Result<std::vector<std::string>> SplitTableItems(std::string_view sql) {
  std::vector<std::string> items;
  int depth = 0;
  std::size_t item_start = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const std::size_t skipped = SkipQuotedOrComment(sql, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    const char c = sql[i];
    if (c == '(') {
      if (++depth == 1) item_start = i + 1;
    } else if (c == ')') {
      // The outer list ends here; table options after it are not read.
      if (depth == 1) {
        items.emplace_back(Trim(sql.substr(item_start, i - item_start)));
        return items;
      }
      --depth;
    } else if (c == ',' && depth == 1) {
      items.emplace_back(Trim(sql.substr(item_start, i - item_start)));
      item_start = i + 1;
    }
    ++i;
  }
  return Error("cannot read the column list of: " + std::string(sql));
}

std::optional<std::string> ItemColumn(std::string_view item) {
  item = Trim(item);
  if (item.empty()) return std::nullopt;
  const std::size_t quoted_end = SkipQuotedOrComment(item, 0);
  // A quoted word is a name even when it spells a keyword: "check" TEXT defines the column check.
  if (quoted_end != 0) return Unquote(item.substr(0, quoted_end));
  std::size_t end = 0;
  while (end < item.size() && !IsSpace(item[end]) && item[end] != '(') ++end;
  // Lowercased only for the comparison; the returned name keeps its case. The word also stops at a
  // parenthesis, so CHECK(a > 0) is recognized as a constraint.
  const std::string word = frame::AsciiLower(item.substr(0, end));
  static constexpr std::array<std::string_view, 5> kConstraintWords = {
      "constraint", "primary", "unique", "check", "foreign"};
  for (auto w : kConstraintWords) {
    if (word == w) return std::nullopt;
  }
  return std::string(item.substr(0, end));
}

}  // namespace folio::persistence
