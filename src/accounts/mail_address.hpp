// Mail addresses as RFC 5322 writes them in a From or To field: a bare address
// ("user@example.com") or a name-addr ("Jane Doe <user@example.com>"), with comments and white
// space around the parts. Groups, obsolete routes and line breaks are refused, so a parsed address
// can be put into an SMTP command as it is.
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::accounts {

struct MailAddress {
  std::string name;     // the display name, unquoted; empty when none was given
  std::string address;  // local-part "@" domain, the local part re-quoted when it needs quotes
};

// Fails when `text` is not exactly one mailbox, or is not valid UTF-8.
Result<MailAddress> ParseAddress(std::string_view text);

}  // namespace folio::accounts
