// The terms of a search and the patterns that find them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folio::content {

inline constexpr std::size_t kMaxSearchTerms = 8;

// The whitespace-separated terms of `q`, duplicates dropped, at most kMaxSearchTerms.
std::vector<std::string> SplitTerms(std::string_view q);

// True when the term has at least three characters, which a trigram index can find.
bool UsesTrigramIndex(std::string_view term);

// "%term%" with %, _ and \ escaped by \ (for LIKE/ILIKE ... ESCAPE '\').
std::string LikePattern(std::string_view term);

// True for a term of exactly two CJK characters, which the bigram index finds.
bool IsCjkBigram(std::string_view term);

// Every pair of adjacent CJK characters of `text`, once each, joined by blanks: the document
// of the bigram index ("中文博客" gives "中文 文博 博客").
std::string CjkBigrams(std::string_view text);

// An FTS5 query matching every term as a phrase: "a" AND "b""c".
std::string FtsQuery(const std::vector<std::string>& terms);

}  // namespace folio::content
