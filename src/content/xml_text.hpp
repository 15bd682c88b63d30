// Text and attribute values written into XML documents (feeds, sitemaps): escaped so that no
// stored text can close an element or open markup, and cleaned of what XML 1.0 forbids.
#pragma once

#include <string>
#include <string_view>

namespace folio::content {

// Appends `text` with & < > " ' written as entity references. Characters that XML 1.0 cannot
// hold (controls other than tab, line feed and carriage return, U+FFFE, U+FFFF) and bytes that
// are not well-formed UTF-8 are left out, so the document stays well-formed whatever is stored.
void AppendXmlText(std::string& out, std::string_view text);

// The same, returned.
std::string XmlText(std::string_view text);

}  // namespace folio::content
