// Outside text written into JSON, HTML and log lines: the UTF-8 check and the escapes that keep
// such text from being read as markup or script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace folio::frame {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when `s`
// is empty or does not start with one: overlongs, surrogates and values above U+10FFFF are not
// well-formed.
std::size_t Utf8SequenceLength(std::string_view s);

// Appends `s` as a JSON string, HTML-safe: < > & and U+2028/U+2029 as \u escapes, " \ \b \f \n
// \r \t as short escapes, other controls as \u00XX; each byte that is not UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39; and NUL as U+FFFD.
std::string EscapeHtml(std::string_view text);

}  // namespace folio::frame
