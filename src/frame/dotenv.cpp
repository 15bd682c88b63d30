/*
 * Parses dotenv text in one forward pass and copies the resulting pairs into the process
 * environment. ParseDotenv moves a single index through the text, handling one blank, comment or
 * assignment per turn of its loop, and keeps a line number for its error messages. LoadDotenv
 * reads the whole file first and calls setenv only after all of it has parsed, so a malformed line
 * cannot leave half of the settings applied. Because setenv changes state shared by the whole
 * process, loading belongs before other threads start to read the environment.
 */
#include "frame/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace folio::frame {
namespace {

// Digits and dots count only after the first character: `A1.b` is a name, `1A` is not.
bool IsNameChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? alpha : (alpha || (c >= '0' && c <= '9') || c == '.');
}

void SkipBlanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  int line = 1;
  auto fail = [&](const char* what) { return Error("line " + std::to_string(line) + ": " + what); };
  while (i < text.size()) {
    SkipBlanks(text, i);
    if (i >= text.size()) break;
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\n') ++line;
      ++i;
      continue;
    }
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    // The blank is part of the match, so names such as `exports`, or `export` itself in
    // `export=1`, are still read as ordinary names.
    if (text.substr(i, 7) == "export " || text.substr(i, 7) == "export\t") {
      i += 7;
      SkipBlanks(text, i);
    }
    std::size_t name_start = i;
    while (i < text.size() && IsNameChar(text[i], i == name_start)) ++i;
    std::string name(text.substr(name_start, i - name_start));
    if (name.empty()) return fail("expected a variable name");
    SkipBlanks(text, i);
    // SkipBlanks stops at a line break, so a name alone on its line fails here instead of taking
    // its value from the next line. A colon works like `=`: `A: b` gives A the value `b`.
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return fail("expected '='");
    ++i;
    SkipBlanks(text, i);
    std::string value;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      char quote = text[i++];
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++line;
        // The backslash consumes the character after it, so `\"` does not close the value.
        if (quote == '"' && c == '\\' && i < text.size()) {
          char e = text[i++];
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 'r':
              value += '\r';
              break;
            case 't':
              value += '\t';
              break;
            default:
              value += e;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return fail("unterminated quoted value");
      SkipBlanks(text, i);
      if (i < text.size() && text[i] == '#') {
        while (i < text.size() && text[i] != '\n') ++i;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      // The line feed is left in place for the outer loop, which counts it.
      if (i < text.size() && text[i] != '\n') return fail("text after a quoted value");
    } else {
      std::size_t start = i;
      while (i < text.size() && text[i] != '\n') ++i;
      std::string_view raw = text.substr(start, i - start);
      // An unquoted value ends at a comment that follows a blank.
      for (std::size_t k = 0; k < raw.size(); ++k) {
        // `a #b` gives `a`, while `a#b` stays whole. The test on k keeps raw[k - 1] in range.
        if (raw[k] == '#' && k > 0 && (raw[k - 1] == ' ' || raw[k - 1] == '\t')) {
          raw = raw.substr(0, k);
          break;
        }
      }
      // Trimming also removes the carriage return of a CRLF line ending.
      value = std::string(TrimRight(raw));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void LoadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  auto parsed = ParseDotenv(buf.str());
  if (!parsed) return;
  // A name defined twice in the file takes its last value; names present before loading win.
  std::map<std::string, std::string> values;
  for (auto& [name, value] : *parsed) values[name] = std::move(value);
  // The final 0 tells setenv not to overwrite. Without the map, the first of two definitions would
  // therefore win, not the last.
  for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace folio::frame
