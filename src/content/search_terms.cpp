/*
 * Cuts a search text into terms and builds the text each kind of lookup needs: a LIKE pattern, an
 * FTS5 query or the pairs of a CJK bigram index. UsesTrigramIndex and IsCjkBigram classify a term
 * by its code points, so a caller can choose between them. The functions share no state.
 */
#include "content/search_terms.hpp"

#include <algorithm>
#include <set>

#include "content/unicode_text.hpp"

namespace folio::content {

std::vector<std::string> SplitTerms(std::string_view q) {
  std::vector<std::string> terms;
  std::string current;
  // Ends the current term. Repeats are compared byte for byte, so "Go go Go" gives "Go" and "go";
  // terms beyond the limit are dropped.
  auto flush = [&] {
    if (!current.empty() && terms.size() < kMaxSearchTerms &&
        std::find(terms.begin(), terms.end(), current) == terms.end()) {
      terms.push_back(current);
    }
    current.clear();
  };
  ForEachCodePoint(q, [&](std::int32_t cp, std::string_view bytes) {
    // ASCII blanks and the ideographic space separate terms.
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' ||
        cp == 0x3000) {
      flush();
    } else {
      current += bytes;
    }
  });
  // The last term has no blank after it to end it.
  flush();
  return terms;
}

bool UsesTrigramIndex(std::string_view term) { return CountCodePoints(term) >= 3; }

bool IsCjkBigram(std::string_view term) {
  int n = 0;
  bool all = true;
  ForEachCodePoint(term, [&](std::int32_t cp, std::string_view) {
    ++n;
    if (!IsCjkCodePoint(cp)) all = false;
  });
  return n == 2 && all && IsValidUtf8(term);
}

std::string CjkBigrams(std::string_view text) {
  std::set<std::string_view> seen;
  std::string out;
  std::string_view previous;  // the CJK character just before, empty after anything else
  ForEachCodePoint(text, [&](std::int32_t cp, std::string_view bytes) {
    if (!IsCjkCodePoint(cp)) {
      // Breaks the chain, so characters on either side of other text never pair: "中文a中文" gives
      // just "中文", its second occurrence being a repeat.
      previous = {};
      return;
    }
    if (!previous.empty()) {
      // Both characters are adjacent in `text`, so the pair is one view into it.
      const std::string_view pair(previous.data(), previous.size() + bytes.size());
      if (seen.insert(pair).second) {
        if (!out.empty()) out += ' ';
        out += pair;
      }
    }
    previous = bytes;
  });
  return out;
}

std::string LikePattern(std::string_view term) {
  std::string out = "%";
  for (char ch : term) {
    // Keeps wildcards literal: "50%" becomes "%50\%%".
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

std::string FtsQuery(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out += " AND ";
    // Quoting makes words such as OR and signs such as * plain text to FTS5.
    out += '"';
    for (char ch : term) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

}  // namespace folio::content
