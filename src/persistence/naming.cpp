/*
 * Turns record and member names into database names by pure string work, with no shared state. A
 * member name first has its initialisms folded to one leading capital, and is then split at
 * capitals into snake case. Table names go through that same conversion and then have their last
 * word pluralized by an ordered list of English rules. Index, foreign-key and join-column names
 * are put together from parts, converting only the record or relation name.
 */
#include "persistence/naming.hpp"

#include <array>

#include "frame/ascii.hpp"

namespace folio::persistence {
namespace {

// Where several match at one position, the earlier entry wins.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS",
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Scans left to right and keeps only the first letter of a matched initialism in upper case, so
// ColumnName later sees it as one ordinary word. Adjacent ones stay apart: "APIURL" becomes
// "ApiUrl", then api_url.
std::string FoldInitialisms(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::string_view hit;
    for (std::string_view word : kInitialisms) {
      // Near the end substr returns a shorter piece, which cannot equal the word, so no bounds
      // check is needed.
      if (name.substr(i, word.size()) == word) {
        hit = word;
        break;
      }
    }
    if (hit.empty()) {
      out += name[i++];
      continue;
    }
    out += hit[0];
    for (std::size_t k = 1; k < hit.size(); ++k) out += frame::AsciiLower(hit[k]);
    i += hit.size();
  }
  return out;
}

// The size test must come first, or the unsigned subtraction would wrap around.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Rules run from special to general and the first match returns, so their order matters: "matrix"
// must be caught before the plain "x" rule, and "status" before the final "s" rule.
std::string PluralOfWord(std::string_view w) {
  static constexpr std::array<std::string_view, 11> kUncountable = {
      "equipment", "information", "rice",  "money",  "species", "series",
      "fish",      "sheep",       "jeans", "police", "news"};
  struct Irregular {
    std::string_view one, many;
  };
  static constexpr std::array<Irregular, 10> kIrregular = {{{"person", "people"},
                                                            {"man", "men"},
                                                            {"woman", "women"},
                                                            {"child", "children"},
                                                            {"mouse", "mice"},
                                                            {"ox", "oxen"},
                                                            {"foot", "feet"},
                                                            {"tooth", "teeth"},
                                                            {"goose", "geese"},
                                                            {"move", "moves"}}};
  std::string s(w);
  if (s.empty()) return s;
  for (auto u : kUncountable) {
    if (s == u) return s;
  }
  // Whole words only, so "human" is not treated as "man" and becomes "humans".
  for (const auto& irr : kIrregular) {
    if (s == irr.one) return std::string(irr.many);
  }
  auto cut = [&](std::size_t n, std::string_view add) {
    return s.substr(0, s.size() - n) + std::string(add);
  };
  if (EndsWith(s, "quiz")) return s + "zes";
  if (EndsWith(s, "matrix")) return cut(1, "ces");
  if (EndsWith(s, "vertex") || EndsWith(s, "index")) return cut(2, "ices");
  if (EndsWith(s, "octopus") || EndsWith(s, "virus")) return cut(2, "i");
  if (EndsWith(s, "alias") || EndsWith(s, "status") || EndsWith(s, "bus")) return s + "es";
  if (EndsWith(s, "axis") || EndsWith(s, "testis") || EndsWith(s, "sis")) return cut(2, "es");
  if (EndsWith(s, "x") || EndsWith(s, "ch") || EndsWith(s, "ss") || EndsWith(s, "sh") ||
      EndsWith(s, "zz")) {
    return s + "es";
  }
  // The "quy" test is needed because "u" counts as a vowel: "category" gives "categories", "day"
  // falls through to "days", and "soliloquy" still gives "soliloquies".
  if (EndsWith(s, "y") && (s.size() == 1 || !IsVowel(s[s.size() - 2]) || EndsWith(s, "quy"))) {
    return cut(1, "ies");
  }
  if (EndsWith(s, "ife")) return cut(2, "ves");
  if (EndsWith(s, "lf") || EndsWith(s, "rf")) return cut(1, "ves");
  if (EndsWith(s, "tum") || EndsWith(s, "ium")) return cut(2, "a");
  if (EndsWith(s, "tomato") || EndsWith(s, "potato") || EndsWith(s, "buffalo") ||
      EndsWith(s, "hero") || EndsWith(s, "echo")) {
    return s + "es";
  }
  // A word that already ends in "s" is taken to be plural.
  if (EndsWith(s, "s")) return s;
  return s + "s";
}

}  // namespace

std::string ColumnName(std::string_view member) {
  const std::string v = FoldInitialisms(member);
  std::string out;
  out.reserve(v.size() + 4);
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = v[i];
    if (!IsUpper(c)) {
      out += c;
      continue;
    }
    const bool prev_upper = i > 0 && IsUpper(v[i - 1]);
    const bool next_to_underscore = (i > 0 && v[i - 1] == '_') || (i + 1 < n && v[i + 1] == '_');
    bool underscore = false;
    // The first character never gets an underscore, and one beside an existing underscore gets no
    // second.
    if (i > 0 && !next_to_underscore) {
      if (i + 1 == n) {
        underscore = !prev_upper;
      } else {
        const bool next_upper_or_digit = IsUpper(v[i + 1]) || IsDigit(v[i + 1]);
        // Inside a run of capitals only the one that starts a new word is split off: in "ABTest"
        // the B is followed by a capital and stays joined, while the T is followed by "e", giving
        // ab_test.
        underscore = !(prev_upper && next_upper_or_digit);
      }
    }
    if (underscore) out += '_';
    out += frame::AsciiLower(c);
  }
  return out;
}

std::string Pluralize(std::string_view word) {
  // Without an underscore the whole word is pluralized; a name ending in one has an empty last
  // word and comes back unchanged.
  const auto cut = word.rfind('_');
  if (cut == std::string_view::npos) return PluralOfWord(word);
  return std::string(word.substr(0, cut + 1)) + PluralOfWord(word.substr(cut + 1));
}

std::string TableName(std::string_view record) { return Pluralize(ColumnName(record)); }

std::string IndexName(std::string_view table, std::string_view column) {
  std::string out = "idx_";
  out += table;
  out += '_';
  out += column;
  return out;
}

// The table name is used as given; only the relation member is converted.
std::string ForeignKeyName(std::string_view table, std::string_view relation_member) {
  std::string out = "fk_";
  out += table;
  out += '_';
  out += ColumnName(relation_member);
  return out;
}

// The record stays singular here, unlike in TableName, and the key must already be a column name.
std::string JoinColumnName(std::string_view record, std::string_view key_column) {
  return ColumnName(record) + "_" + std::string(key_column);
}

}  // namespace folio::persistence
