// The single-part MIME message of an outgoing mail: CR LF lines, RFC 5322 date, RFC 2047
// encoded words for header values that are not plain ASCII, and a quoted-printable body.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace folio::accounts {

// Lines at most 76 characters long, soft breaks "=" CR LF; LF and CR LF in `text` both become
// hard CR LF breaks, a lone CR is encoded; white space at a line's end is encoded.
std::string EncodeQuotedPrintable(std::string_view text);

// One header field "Name: value" CR LF. A value holding anything outside printable ASCII (tab
// apart) is written as Q-encoded UTF-8 words; lines longer than 76 characters are folded at
// white space onto continuation lines.
std::string WriteHeaderField(std::string_view name, std::string_view value);

// "From" and "To": an address that parses is written in its canonical form, a display name
// outside ASCII as encoded words; anything else is written as WriteHeaderField would.
std::string WriteAddressField(std::string_view name, std::string_view value);

// RFC 5322 date-time of `t` shifted by `utc_offset_seconds`: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatMailDate(std::time_t t, long utc_offset_seconds);

// The same in the server's local time zone.
std::string FormatLocalMailDate(std::time_t t);

struct MailMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  bool is_html = false;
  std::string date;  // as FormatLocalMailDate writes it
};

// The whole message: header in a fixed order, a blank line, the quoted-printable body.
std::string WriteMessage(const MailMessage& message);

}  // namespace folio::accounts
