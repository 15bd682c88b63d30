// ServiceError: a failure that knows how it must be answered (status, client message, cause),
// and the errs helpers. A ServiceError travels inside a folio::Error as its payload, so
// AsServiceError finds it through any chain of wrapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame/result.hpp"

namespace folio::frame {

struct ServiceError {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<folio::Error> Err;
  // Seconds written as Retry-After, for an answer that a later attempt may get past.
  std::optional<std::int64_t> RetryAfter;

  // Message alone, or "Message: cause".
  std::string Error() const;
};

// The shared instances: 404 "not found", 500 "internal server error", 403 "access forbidden".
const folio::Error& ErrNotFound();
const folio::Error& ErrInternalServer();
const folio::Error& ErrForbidden();

namespace errs {
// A new ServiceError, as an error value.
folio::Error New(std::int64_t code, std::string message, std::optional<folio::Error> err = {});
// A ServiceError whose answer carries a Retry-After of `seconds`.
folio::Error WithRetryAfter(std::int64_t code, std::string message, std::int64_t seconds);
// The ServiceError that `err` is or wraps; the ErrInternalServer record when there is none.
std::shared_ptr<const ServiceError> AsServiceError(const folio::Error& err);
}  // namespace errs

}  // namespace folio::frame
