/*
 * Escapes text for XML in a single pass, dropping what the format cannot hold instead of failing.
 * ASCII bytes are handled one at a time, longer sequences as a whole. Output is never read again,
 * so the ampersand of a written reference is not escaped twice, but input that is already escaped
 * gets escaped once more.
 */
#include "content/xml_text.hpp"

#include "frame/text_escape.hpp"

namespace folio::content {
namespace {

bool AllowedControl(unsigned char byte) { return byte == '\t' || byte == '\n' || byte == '\r'; }

}  // namespace

void AppendXmlText(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (byte >= 0x20 || AllowedControl(byte)) out.push_back(static_cast<char>(byte));
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = frame::Utf8SequenceLength(text);
    // With no valid sequence here only one byte is skipped, so well-formed text after it is kept.
    if (n == 0) {
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, n);
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    const bool noncharacter = sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
    if (!noncharacter) out.append(sequence);
    text.remove_prefix(n);
  }
}

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  AppendXmlText(out, text);
  return out;
}

}  // namespace folio::content
