#include "app/metrics_endpoint.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <string>

#include "frame/env.hpp"
#include "frame/metrics.hpp"

namespace folio::app {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Both sides are hashed first, so the comparison takes the same time whatever the lengths.
bool SameSecret(std::string_view given, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool Admitted(const frame::Context& c) {
  if (IsLoopback(c.PeerAddress())) return true;
  const std::string token = frame::Env.Get("METRICS_TOKEN");
  if (token.empty()) return false;
  std::string_view header = c.Header("Authorization");
  if (!header.starts_with(kBearer)) return false;
  header.remove_prefix(kBearer.size());
  return SameSecret(header, token);
}

void Metrics(frame::Context& c) {
  if (!metrics::Default().Enabled() || !Admitted(c)) {
    frame::AnswerNoRoute(c);
    return;
  }
  c.SetStatus(200);
  c.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.AppendBody(metrics::Default().Render());
}

}  // namespace

bool IsLoopback(std::string_view address) {
  return address == "::1" || address.starts_with("127.");
}

void RegisterMetricsRoute(frame::Router& router) { router.Group("").GET("/metrics", Metrics); }

}  // namespace folio::app
