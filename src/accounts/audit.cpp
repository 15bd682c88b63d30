/*
 * Collects the origin of a request and records account events, first as a log line and then as a
 * database row. Because the log line comes first, an event whose row cannot be written still
 * leaves a trace.
 */
#include "accounts/audit.hpp"

#include "frame/client_address.hpp"
#include "frame/log.hpp"
#include "persistence/audit_repo.hpp"

namespace folio::accounts {
namespace {

// A client chooses its User-Agent; a row keeps a bounded part of it.
constexpr std::size_t kMaxUserAgent = 512;
constexpr std::size_t kMaxAddress = 64;

// At most `max` bytes, cut before a partial UTF-8 character.
std::string_view Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte dropped; while it is a continuation byte, the cut moves back to the
  // character's start. A two-byte character at bytes 511 and 512 is dropped whole, leaving 511
  // bytes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

AuditSource AuditSourceOf(const frame::Context& c) {
  return {frame::ClientAddress(c), std::string(Cut(c.Header("User-Agent"), kMaxUserAgent))};
}

void RecordAudit(std::string_view kind, std::optional<std::uint64_t> user_id,
                 std::string_view client_address, std::string_view user_agent) {
  persistence::model::AuditEvent event;
  // The row stores 0 when no account is known, where the log line says "none".
  event.UserID = user_id.value_or(0);
  event.Kind = std::string(kind);
  event.ClientAddress = std::string(Cut(client_address, kMaxAddress));
  event.UserAgent = std::string(Cut(user_agent, kMaxUserAgent));
  log::Info("audit kind=" + log::QuoteValue(event.Kind) +
            " user=" + (user_id ? std::to_string(*user_id) : std::string("none")) + " address=" +
            log::QuoteValue(event.ClientAddress) + " agent=" + log::QuoteValue(event.UserAgent));
  if (auto kept = persistence::repo::Audit.RecordEvent(event); !kept) {
    log::Error("Failed to record audit event: " + kept.error().Text());
  }
}

void RecordAudit(std::string_view kind, std::optional<std::uint64_t> user_id,
                 const AuditSource& source) {
  RecordAudit(kind, user_id, source.ClientAddress, source.UserAgent);
}

}  // namespace folio::accounts
