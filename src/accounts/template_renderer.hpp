// HTML templates from the asset tree. The one construct is the field substitution "{{.Name}}";
// each value is written as text (a number in decimal) with & < > " ' replaced by character
// references, so a value can never add markup. Substitutions are allowed only where that
// escaping is enough: element text and RCDATA such as the document title. One inside a tag, an
// attribute, a comment, a script or a style sheet is refused when the template is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/assets_fs.hpp"
#include "frame/result.hpp"

namespace folio::accounts {

using TemplateValue = std::variant<std::string, std::int64_t>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// Renders the template "assets/" + `name` of AssetsFS with `data`. Fails with
// "读取模板文件失败: <cause>" when the file cannot be read, "解析模板失败: <cause>" when it does
// not parse and "渲染模板失败: <cause>" when a field it names is missing from `data`; each keeps
// its cause. The template is read and parsed at every call.
Result<std::string> RenderTemplate(std::string_view name, const TemplateData& data);

// The same over another tree.
Result<std::string> RenderTemplate(const AssetTree& tree, std::string_view name,
                                   const TemplateData& data);

}  // namespace folio::accounts
