/*
 * Builds error values that carry a ServiceError record as payload and its rendered text as their
 * own. AsServiceError gets the record back later, and an error without one is treated as the
 * shared internal server error.
 */
#include "frame/service_error.hpp"

#include <utility>

namespace folio::frame {
namespace {

folio::Error MakeShared(std::int64_t code, const char* message) { return errs::New(code, message); }

}  // namespace

std::string ServiceError::Error() const {
  if (!Err) return Message;
  return Message + ": " + Err->Text();
}

const folio::Error& ErrNotFound() {
  // Built on the first call and shared afterwards; C++ makes this initialization thread-safe, and
  // it does not depend on the order in which other static objects are built.
  static const folio::Error kError = MakeShared(404, "not found");
  return kError;
}

const folio::Error& ErrInternalServer() {
  static const folio::Error kError = MakeShared(500, "internal server error");
  return kError;
}

const folio::Error& ErrForbidden() {
  static const folio::Error kError = MakeShared(403, "access forbidden");
  return kError;
}

namespace errs {

folio::Error New(std::int64_t code, std::string message, std::optional<folio::Error> err) {
  // `err` is copied into the record because it is moved below as the cause of the outer error.
  auto record =
      std::make_shared<ServiceError>(ServiceError{code, std::move(message), err, std::nullopt});
  // The text must be taken before `record` is moved into the error.
  std::string text = record->Error();
  return folio::Error::WithPayload<ServiceError>(std::move(text), std::move(record),
                                                 std::move(err));
}

namespace {

folio::Error FromRecord(std::shared_ptr<ServiceError> record) {
  std::string text = record->Error();
  return folio::Error::WithPayload<ServiceError>(std::move(text), std::move(record), std::nullopt);
}

}  // namespace

folio::Error WithRetryAfter(std::int64_t code, std::string message, std::int64_t seconds) {
  auto record = std::make_shared<ServiceError>(
      ServiceError{code, std::move(message), std::nullopt, std::nullopt});
  record->RetryAfter = seconds;
  return FromRecord(std::move(record));
}

std::shared_ptr<const ServiceError> AsServiceError(const folio::Error& err) {
  if (auto found = err.Find<ServiceError>()) return found;
  // This result is not null because ErrInternalServer is itself built with a ServiceError payload.
  return ErrInternalServer().Find<ServiceError>();
}

}  // namespace errs
}  // namespace folio::frame
