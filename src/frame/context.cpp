#include "frame/context.hpp"

#include <algorithm>

#include "frame/ascii.hpp"
#include "frame/router.hpp"

namespace folio::frame {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a context keeps of its header fields for the next request: a few, and none whose buffers
// one large request or answer made grow. Only the `used` fields were written to since the last
// call, so only they are looked at.
constexpr std::size_t kKeptFields = 32;
constexpr std::size_t kKeptFieldBytes = 1024;

void KeepFields(std::vector<Context::HeaderField>& fields, std::size_t used) {
  if (fields.size() > kKeptFields) {
    fields.resize(kKeptFields);
    fields.shrink_to_fit();
  }
  for (std::size_t i = 0; i < used && i < fields.size(); ++i) {
    Context::HeaderField& f = fields[i];
    // Assigning from an empty field frees the large buffers instead of keeping them.
    if (f.name.capacity() + f.value.capacity() > kKeptFieldBytes) f = Context::HeaderField{};
  }
}

// Writes the field into the first unused one of `fields`, reusing its buffers.
void UseField(std::vector<Context::HeaderField>& fields, std::size_t& count, std::string_view name,
              std::string_view value) {
  if (count == fields.size()) {
    fields.push_back({std::string(name), std::string(value)});
  } else {
    fields[count].name.assign(name);
    fields[count].value.assign(value);
  }
  ++count;
}

}  // namespace

std::string_view Context::Header(std::string_view name) const {
  for (const auto& h : Headers()) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  const auto fields = Headers();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); });
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& h : Headers()) {
    if (!EqualsIgnoreCase(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlanks(part.substr(0, eq)) != name) continue;
      return std::string(TrimBlanks(part.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  written_ = true;
  // Fields are added only here, so there is at most one of each name.
  const auto used = response_headers_.begin() + static_cast<std::ptrdiff_t>(response_header_count_);
  auto field = std::find_if(response_headers_.begin(), used,
                            [&](const HeaderField& h) { return EqualsIgnoreCase(h.name, name); });
  if (field == used) {
    UseField(response_headers_, response_header_count_, name, value);
  } else {
    field->value.assign(value);
  }
}

void Context::AppendBody(std::string_view bytes) {
  if (shared_body_) {
    response_body_.assign(*shared_body_);
    shared_body_.reset();
  }
  response_body_.append(bytes);
}

void Context::ShareBody(std::shared_ptr<const std::string> bytes) {
  response_body_.clear();
  shared_body_ = std::move(bytes);
}

void Context::SetCookie(std::string_view name, std::string header_value) {
  written_ = true;
  for (auto& [cookie_name, field] : cookies_) {
    if (cookie_name == name) {
      field = std::move(header_value);
      return;
    }
  }
  cookies_.emplace_back(std::string(name), std::move(header_value));
}

void Context::Next() {
  while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
    const Handler& handler = (*chain_)[index_++];
    handler(*this);
  }
}

void Context::Reset(std::string_view method, std::string target, std::string body) {
  method_.assign(method);
  std::size_t q = target.find('?');
  if (q == std::string::npos) {
    raw_query_.clear();
  } else {
    raw_query_.assign(target, q + 1);
    target.resize(q);
  }
  raw_path_ = std::move(target);
  if (raw_path_.find('%') == std::string::npos) {
    path_ = raw_path_;
  } else {
    path_ = DecodePath(raw_path_).value_or(raw_path_);
  }
  KeepFields(headers_, header_count_);
  header_count_ = 0;
  // Swapped, not move-assigned: assigning a short string keeps the old buffer, however large;
  // this way it leaves with the argument.
  body_.swap(body);
  route_ = nullptr;
  PrepareRerun();
}

void Context::Reset(std::string_view method, std::string target,
                    const std::vector<HeaderField>& headers, std::string body) {
  Reset(method, std::move(target), std::move(body));
  for (const auto& h : headers) AddHeader(h.name, h.value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  UseField(headers_, header_count_, name, value);
}

void Context::PrepareRerun() {
  params_.clear();
  values_.clear();
  ClearResponse();
  chain_ = nullptr;
  index_ = 0;
  aborted_ = false;
  offload_requested_ = false;
}

bool Context::Offload() {
  if (on_pool_) return false;
  offload_requested_ = true;
  aborted_ = true;
  return true;
}

void Context::ClearResponse() {
  status_ = 200;
  written_ = false;
  KeepFields(response_headers_, response_header_count_);
  response_header_count_ = 0;
  cookies_.clear();
  shared_body_.reset();
  // A context is reused for every request of a connection; one large answer is not kept.
  if (response_body_.capacity() > 64 * 1024) {
    std::string().swap(response_body_);
  } else {
    response_body_.clear();
  }
}

namespace {

// The chain that runs on this thread's event loop, if any.
thread_local Context* loop_chain = nullptr;

}  // namespace

void Context::Run(const HandlerChain* chain) {
  chain_ = chain;
  index_ = 0;
  aborted_ = false;
  offload_requested_ = false;
  Context* const outer = loop_chain;
  loop_chain = on_loop_ ? this : nullptr;
  Next();
  loop_chain = outer;
}

bool MoveToPoolBeforeWaiting() {
  Context* c = loop_chain;
  return c != nullptr && c->Offload();
}

Error ErrMovedToPool() { return Error("the step waits: the request moves to the blocking pool"); }

bool MovingToPool() {
  const Context* c = loop_chain;
  return c != nullptr && c->OffloadRequested();
}

Handler UsePool() {
  return [](Context& c) { c.Offload(); };
}

}  // namespace folio::frame
