// Decoding the JSON replies of identity providers into records, as a typed JSON decoder does:
// members not asked for are ignored; a missing member or a null leaves the field as it was; a
// member of another type fails the whole reply.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http_client.hpp"
#include "frame/result.hpp"

namespace folio::oidc {

// True when the reply is to be decoded: a 2xx status and a Content-Type containing "json".
bool IsJsonReply(const frame::HttpResponse& reply);

// The reply body as an object; JSON null reads as an empty object; other non-objects fail.
Result<boost::json::object> ParseObject(std::string_view body);

Result<void> ReadText(const boost::json::object& o, std::string_view key, std::string& out);
Result<void> ReadTexts(const boost::json::object& o, std::string_view key,
                       std::vector<std::string>& out);
// A JSON integer within the signed 64-bit range (3600.0 and 1e3 are not integers).
Result<void> ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out);

}  // namespace folio::oidc
