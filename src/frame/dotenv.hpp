// The .env loader: common dotenv syntax, operator-set variables always win.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.hpp"

namespace folio::frame {

// Parses dotenv text: NAME=value lines, an optional `export` prefix, `#` comment lines and
// trailing ` #` comments on unquoted values, single-quoted (literal) and double-quoted (with
// \n \r \t \" \\ escapes, may span lines) values. Fails on the first malformed line.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Applies the file at `path` to the environment, skipping names already present (even when
// empty). A missing, unreadable or unparsable file is ignored as a whole.
void LoadDotenv(const std::string& path);

}  // namespace folio::frame
