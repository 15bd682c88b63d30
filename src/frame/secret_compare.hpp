// Comparison of secrets (pass-codes, verification codes, bearer tokens).
#pragma once

#include <string_view>

namespace folio::frame {

// True when `a` equals `b`. Both are hashed first and the digests compared in constant time, so
// the time taken says nothing of where the texts differ, nor of their lengths.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace folio::frame
