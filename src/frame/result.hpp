// Errors as values: one Error type and one Result<T> for the whole code base.
//
// An Error is an immutable chain: a text of its own and an optional cause. A wrapped error prints
// as "prefix: cause" and keeps the cause, so callers can still test what it was with Is() (for
// sentinels such as RecordNotFound) or Find<T>() (for typed payloads such as ServiceError).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace folio {

class Error {
 public:
  // A leaf error whose text is `text`.
  explicit Error(std::string text)
      : node_(std::make_shared<Node>(std::move(text), nullptr, std::monostate{})) {}

  // "prefix: cause", keeping the cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.Text();
    return Error(std::make_shared<Node>(std::move(text), std::move(cause.node_), std::monostate{}));
  }

  // An error whose text is exactly `text` and whose cause is `cause` (for formats that are not
  // "prefix: cause").
  static Error WithCause(std::string text, Error cause) {
    return Error(std::make_shared<Node>(std::move(text), std::move(cause.node_), std::monostate{}));
  }

  // An error that carries a typed payload, found again with Find<T>() anywhere in a chain.
  template <typename T>
  static Error WithPayload(std::string text, std::shared_ptr<const T> payload,
                           std::optional<Error> cause = std::nullopt) {
    return Error(std::make_shared<Node>(std::move(text), cause ? std::move(cause->node_) : nullptr,
                                        std::move(payload)));
  }

  const std::string& Text() const { return node_->text; }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // True when this error or any cause in its chain is `sentinel` itself (identity, not text).
  bool Is(const Error& sentinel) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == sentinel.node_.get()) return true;
    }
    return false;
  }

  // The first payload of type T in the chain, or null.
  template <typename T>
  std::shared_ptr<const T> Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload_type == &TypeTag<T>::tag) return std::static_pointer_cast<const T>(n->any);
    }
    return nullptr;
  }

 private:
  template <typename T>
  struct TypeTag {
    static constexpr char tag = 0;
  };

  struct Node {
    Node(std::string t, std::shared_ptr<const Node> c, std::monostate)
        : text(std::move(t)), cause(std::move(c)) {}
    template <typename T>
    Node(std::string t, std::shared_ptr<const Node> c, std::shared_ptr<const T> p)
        : text(std::move(t)),
          cause(std::move(c)),
          any(std::move(p)),
          payload_type(&TypeTag<T>::tag) {}
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> any;
    const void* payload_type = nullptr;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Value or error. Result<void> carries only the outcome.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *e_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> Ok() { return {}; }

}  // namespace folio
