/*
 * Converts between key/value fields and query-string text, and decodes percent escapes. Both
 * decoders share Unescape and differ only in whether a plus sign means a space. DecodeForm splits
 * on the separators before it unescapes, and EncodeForm escapes before it joins, so an escaped `&`
 * or `=` inside a value stays data.
 */
#include "frame/form_encoding.hpp"

#include "frame/hex.hpp"

namespace folio::frame {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: `%4` fails here, while `%41` gives 4 * 16 + 1 = 65,
      // the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FormEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, so bytes above 0x7F are converted before they are compared and
    // written as hex.
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      AppendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::optional<std::string> FormUnescape(std::string_view text) { return Unescape(text, true); }

std::optional<std::string> PercentDecode(std::string_view text) { return Unescape(text, false); }

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Even a field with empty key and value writes `=`, so an empty out means that this is the
    // first field.
    if (!out.empty()) out.push_back('&');
    out += FormEscape(key);
    out.push_back('=');
    out += FormEscape(value);
  }
  return out;
}

FormFields DecodeForm(std::string_view text) {
  FormFields out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first `=` separates: `a=b=c` is key `a` with value `b=c`.
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = FormUnescape(raw_key);
    auto value = FormUnescape(raw_value);
    // One undecodable pair does not stop the loop; the pairs around it are kept.
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace folio::frame
