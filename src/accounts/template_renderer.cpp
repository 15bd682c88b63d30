/*
 * Turns an HTML template into finished text in two passes: Parse splits it into literal and field
 * pieces, and Execute joins them with the escaped values. While parsing, a small scanner follows
 * the literal text, so that at each "{{" Parse knows whether the field stands in element content
 * or title text, or somewhere the template must be refused. The scanner's state carries over from
 * one literal to the next, so literals must be fed in order and without gaps. RenderTemplate reads
 * the file, runs both passes and wraps the first error with the stage that failed.
 */
#include "accounts/template_renderer.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "frame/ascii.hpp"
#include "frame/text_escape.hpp"

namespace folio::accounts {
namespace {

// Where the scanner stands in the HTML between two substitutions.
enum class HtmlState {
  kText,     // element content
  kRcdata,   // title or textarea content: text up to its end tag
  kTag,      // between < and >, attributes included
  kComment,  // <!-- ... -->
  kRawText,  // script or style content
};

struct Piece {
  std::string literal;
  std::string field;  // empty for a literal piece
  // For a field piece the line of its "{{"; for a literal the line the text ends on, which Execute
  // does not read.
  int line = 0;
};

struct Scanner {
  HtmlState state = HtmlState::kText;
  char quote = 0;        // the open attribute quote inside a tag
  std::string tag_name;  // of the tag being read, lower case
  std::string closing;   // the end tag that ends RCDATA or raw text: "</style"
  bool tag_is_end = false;

  void Feed(std::string_view text) {
    // Step may consume several characters and returns the last index it used, so the loop's
    // increment lands on the first unread one.
    for (std::size_t i = 0; i < text.size(); ++i) i = Step(text, i);
  }

  // `prefix` must be lower case, since the text alone is folded, and `at` must not exceed the
  // text's size or the subtraction wraps round.
  static bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      if (frame::AsciiLower(text[at + k]) != prefix[k]) return false;
    }
    return true;
  }

  // Consumes the character at `i` (and any that belong with it); returns the last index used.
  std::size_t Step(std::string_view text, std::size_t i) {
    const char c = text[i];
    switch (state) {
      case HtmlState::kText:
        // A "<" that ends the literal leaves the state at text, because the character after it is
        // not known here; Parse catches a field that follows with its own look at the preceding
        // characters.
        if (c != '<' || i + 1 >= text.size()) return i;
        if (text.compare(i, 4, "<!--") == 0) {
          state = HtmlState::kComment;
          return i + 3;
        }
        if (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/' ||
            text[i + 1] == '!' || text[i + 1] == '?') {
          state = HtmlState::kTag;
          tag_is_end = text[i + 1] == '/';
          tag_name.clear();
          std::size_t j = i + 1 + (tag_is_end ? 1 : 0);
          while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) {
            tag_name += frame::AsciiLower(text[j]);
            ++j;
          }
          // For "<div>" at index 0, j stops at 4 and 3 is returned, so the next step sees the ">".
          // For "<!DOCTYPE" the name stays empty and j - 1 is the "<" itself.
          return j - 1;
        }
        return i;
      case HtmlState::kTag:
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          state = HtmlState::kText;
          // An end tag goes back to text; without this test "</style>" would open raw text again.
          if (!tag_is_end) {
            if (tag_name == "script" || tag_name == "style") state = HtmlState::kRawText;
            if (tag_name == "title" || tag_name == "textarea") state = HtmlState::kRcdata;
            if (state != HtmlState::kText) closing = "</" + tag_name;
          }
        }
        return i;
      case HtmlState::kComment:
        if (text.compare(i, 3, "-->") == 0) {
          state = HtmlState::kText;
          return i + 2;
        }
        return i;
      case HtmlState::kRcdata:
      case HtmlState::kRawText:
        if (c == '<' && StartsWithNoCase(text, i, closing)) {
          state = HtmlState::kTag;
          tag_is_end = true;
          tag_name = closing.substr(2);
          return i + closing.size() - 1;
        }
        return i;
    }
    return i;
  }
};

std::string Location(std::string_view name, int line) {
  return "template: " + std::string(name) + ":" + std::to_string(line) + ": ";
}

bool IsFieldName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

Result<std::vector<Piece>> Parse(std::string_view name, std::string_view text) {
  std::vector<Piece> pieces;
  Scanner scanner;
  int line = 1;
  std::size_t pos = 0;
  // The "<=" gives a template that ends in "}}" one last round, whose empty literal adds no piece.
  while (pos <= text.size()) {
    const std::size_t open = text.find("{{", pos);
    const std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    scanner.Feed(literal);
    for (char c : literal) line += c == '\n' ? 1 : 0;
    if (!literal.empty()) pieces.push_back({std::string(literal), {}, line});
    if (open == std::string_view::npos) break;

    const std::size_t close = text.find("}}", open + 2);
    const std::size_t newline = text.find('\n', open + 2);
    // Without a further newline, find gives npos, the largest value, so an action on the last line
    // passes this test.
    if (close == std::string_view::npos || newline < close) {
      return Error(Location(name, line) + "unclosed action");
    }
    const std::string_view action = text.substr(open + 2, close - open - 2);
    if (action.size() < 2 || action.front() != '.' || !IsFieldName(action.substr(1))) {
      return Error(Location(name, line) + "unsupported action \"{{" + std::string(action) +
                   "}}\"; only {{.Field}} is understood");
    }
    // A value right after "<" or "</" would name the tag itself.
    const bool after_lt =
        (open >= 1 && text[open - 1] == '<') || (open >= 2 && text.compare(open - 2, 2, "</") == 0);
    // after_lt covers what the state misses: a bare "<" before the field, and a "</" inside a
    // title, which does not yet match the whole end tag.
    if ((scanner.state != HtmlState::kText && scanner.state != HtmlState::kRcdata) || after_lt) {
      return Error(Location(name, line) + "{{" + std::string(action) +
                   "}} stands inside a tag, comment, script or style, where it cannot be escaped");
    }
    pieces.push_back({{}, std::string(action.substr(1)), line});
    pos = close + 2;
  }
  return pieces;
}

Result<std::string> Execute(std::string_view name, const std::vector<Piece>& pieces,
                            const TemplateData& data) {
  std::string out;
  for (const Piece& piece : pieces) {
    // A field piece has a non-empty name, because IsFieldName refuses the empty one, so this test
    // tells the two kinds apart.
    if (piece.field.empty()) {
      out += piece.literal;
      continue;
    }
    const auto it = data.find(piece.field);
    if (it == data.end()) {
      return Error(Location(name, piece.line) + "no value for field \"" + piece.field + "\"");
    }
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) {
      out += std::to_string(*number);
    } else {
      out += frame::EscapeHtml(std::get<std::string>(it->second));
    }
  }
  return out;
}

}  // namespace

Result<std::string> RenderTemplate(const AssetTree& tree, std::string_view name,
                                   const TemplateData& data) {
  Result<std::string_view> text = tree.ReadFile("assets/" + std::string(name));
  if (!text) return Error::Wrap("读取模板文件失败", text.error());
  Result<std::vector<Piece>> pieces = Parse(name, *text);
  if (!pieces) return Error::Wrap("解析模板失败", pieces.error());
  Result<std::string> out = Execute(name, *pieces, data);
  if (!out) return Error::Wrap("渲染模板失败", out.error());
  return out;
}

Result<std::string> RenderTemplate(std::string_view name, const TemplateData& data) {
  return RenderTemplate(AssetsFS, name, data);
}

}  // namespace folio::accounts
