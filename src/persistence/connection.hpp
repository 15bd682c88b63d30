// One connection to an engine, used by one thread at a time (the pool sees to that).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "frame/result.hpp"
#include "persistence/value.hpp"

namespace folio::persistence {

enum class Dialect { kSqlite, kPostgres };

// The current row of a statement. Accessors convert what the engine holds to the asked kind and
// fail when they cannot; NULL reads as the kind's zero value.
class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual int ColumnCount() const = 0;
  virtual bool IsNull(int col) const = 0;
  virtual Result<std::int64_t> Int(int col) const = 0;
  // Valid until the next row.
  virtual Result<std::string_view> Text(int col) const = 0;
  virtual Result<bool> Bool(int col) const = 0;
  virtual Result<TimePoint> Time(int col) const = 0;
};

// A non-owning callable reference: the row callback costs no allocation per statement.
template <typename Sig>
class FunctionRef;

template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(obj))(
              std::forward<A>(args)...);
        }) {}

  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Lets statement caches be searched with a string_view, without building a key string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using RowSink = FunctionRef<Result<void>(const RowReader&)>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement with `params` bound in order, handing each result row to `on_row`.
  // Returns the number of rows returned, or affected when the statement returns none. With
  // `reuse` the prepared statement is kept for the next run of the same text.
  virtual Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params,
                                   RowSink on_row, bool reuse) = 0;

  // Transaction control and other statements without parameters or rows.
  virtual Result<void> Execute(const char* sql) = 0;

  // True once the connection is known to be unusable; the pool then drops it.
  virtual bool Broken() const = 0;

  // Marks the connection unusable, for a state this layer cannot repair (a failed rollback).
  virtual void MarkBroken() = 0;

  // A cheap check of an idle connection before it is lent out (a server that went away).
  virtual bool StillAlive() = 0;

  // Whether writes can succeed now, as far as the connection can tell without writing; for
  // readiness checks.
  virtual Result<void> Writable() { return Ok(); }
};

}  // namespace folio::persistence
