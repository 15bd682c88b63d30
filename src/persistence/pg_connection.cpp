/*
 * Runs SQL on one PostgreSQL connection through libpq and translates values between the program's
 * types and the binary wire format. Opening yields an object that owns the connection and closes
 * it when destroyed. Plain commands go through Execute; Run binds parameters, optionally reuses a
 * prepared statement, and hands each result row to a callback through a reader that borrows the
 * result. Failures become engine errors, and a lost connection sets a flag that later health
 * checks consult.
 */
#include "persistence/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cstring>
#include <vector>

#include "persistence/errors.hpp"

namespace folio::persistence {
namespace {

// Type OIDs of the built-in types (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kCharOid = 18;
constexpr Oid kUnknownOid = 705;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

// PostgreSQL counts time in microseconds from 2000-01-01 00:00 UTC.
constexpr std::int64_t kPgEpochUnixSeconds = 946684800;

// Takes n from 1 to 8 bytes, most significant first. Narrow values are sign-extended: the two
// bytes ff fe give 65534, whose top bit is set, so the upper bits are filled and the result is -2.
// Eight bytes need no extension, and shifting by 64 would be undefined.
std::int64_t ReadBigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
  return static_cast<std::int64_t>(v);
}

void AppendBigEndian(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((u >> shift) & 0xff);
}

std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Reads one row of a result that must be in binary format, as Run requests. It owns nothing, so
// the reader and the text views it returns are valid only until the result is cleared; a callback
// must copy text it wants to keep. NULL reads as zero, empty or false, so only IsNull tells it
// from a real value.
class PgRow final : public RowReader {
 public:
  PgRow(const PGresult* res, int row) : res_(res), row_(row) {}

  int ColumnCount() const override { return PQnfields(res_); }
  bool IsNull(int col) const override { return PQgetisnull(res_, row_, col) == 1; }

  Result<std::int64_t> Int(int col) const override {
    if (IsNull(col)) return std::int64_t{0};
    const char* p = PQgetvalue(res_, row_, col);
    const int len = PQgetlength(res_, row_, col);
    switch (PQftype(res_, col)) {
      case kInt8Oid:
      case kInt4Oid:
      case kInt2Oid:
        return ReadBigEndian(p, len);
      case kOidOid:
        // An OID is unsigned, but the four-byte read sign-extends; the mask turns a would-be -1
        // back into 4294967295.
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(ReadBigEndian(p, 4)) &
                                         0xffffffffu);
      case kBoolOid:
        return std::int64_t{p[0] != 0 ? 1 : 0};
      default:
        return Mismatch(col, "an integer");
    }
  }

  Result<std::string_view> Text(int col) const override {
    if (IsNull(col)) return std::string_view{};
    switch (PQftype(res_, col)) {
      case kTextOid:
      case kVarcharOid:
      case kBpcharOid:
      case kNameOid:
      case kCharOid:
      case kUnknownOid:
        return std::string_view(PQgetvalue(res_, row_, col),
                                static_cast<std::size_t>(PQgetlength(res_, row_, col)));
      default:
        return Mismatch(col, "text");
    }
  }

  Result<bool> Bool(int col) const override {
    if (IsNull(col)) return false;
    if (PQftype(res_, col) == kBoolOid) return PQgetvalue(res_, row_, col)[0] != 0;
    // Other types go through Int, so integer columns work as flags, and the rest fail with its
    // type error.
    auto i = Int(col);
    if (!i) return std::move(i).error();
    return *i != 0;
  }

  Result<TimePoint> Time(int col) const override {
    if (IsNull(col)) return TimePoint{};
    const char* p = PQgetvalue(res_, row_, col);
    switch (PQftype(res_, col)) {
      case kTimestamptzOid:
      case kTimestampOid: {
        const std::int64_t us = ReadBigEndian(p, 8);
        // The server sends infinity and -infinity as the extreme 64-bit values, which are not real
        // instants.
        if (us == INT64_MAX || us == INT64_MIN) return Error("infinite time cannot be read");
        return TimePoint{std::chrono::seconds{kPgEpochUnixSeconds} + std::chrono::microseconds{us}};
      }
      case kDateOid: {
        const std::int64_t days = ReadBigEndian(p, 4);
        return TimePoint{std::chrono::seconds{kPgEpochUnixSeconds + days * 86400}};
      }
      default:
        return Mismatch(col, "a time");
    }
  }

 private:
  Error Mismatch(int col, const char* want) const {
    return Error("column " + std::string(PQfname(res_, col)) + ": type " +
                 std::to_string(PQftype(res_, col)) + " cannot be read as " + want);
  }

  const PGresult* res_;
  int row_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Without a result, or without a primary message in it, the text comes from the connection
// instead. The SQLSTATE is put both in the text and in its own field, so callers need not parse
// the message.
Error ResultError(const PGresult* res, PGconn* conn) {
  if (res == nullptr) return MakeEngineError(TrimEnd(PQerrorMessage(conn)), {});
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (primary == nullptr) return MakeEngineError(TrimEnd(PQerrorMessage(conn)), {});
  // Only the primary message: the DETAIL line can quote the row's values.
  std::string text = severity != nullptr ? std::string(severity) + ": " : std::string();
  text += primary;
  if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
  return MakeEngineError(std::move(text), EngineError{.sqlstate = state != nullptr ? state : ""});
}

Oid OidOf(ValueType t) {
  switch (t) {
    case ValueType::kInt:
      return kInt8Oid;
    case ValueType::kText:
      return kTextOid;
    case ValueType::kBool:
      return kBoolOid;
    case ValueType::kTime:
      return kTimestamptzOid;
  }
  // Reached only if the value lies outside the enumerators.
  return kTextOid;
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<PgConnection>> PgConnection::Open(const std::string& conninfo,
                                                         std::string_view secret) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr) return Error("out of memory while connecting to PostgreSQL");
  // A failed attempt still returns an object that must be finished, and its message has to be
  // copied first because PQfinish frees it.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string text = Scrub(TrimEnd(PQerrorMessage(conn)), secret);
    PQfinish(conn);
    return MakeEngineError(std::move(text), {});
  }
  // Server notices ("relation already exists, skipping") would otherwise go to stderr raw.
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::Broken() const { return broken_ || PQstatus(conn_) == CONNECTION_BAD; }

// Checks an idle connection without a round trip or waiting. Each pass polls with a zero timeout:
// silence means alive, a poll error means not. Readable data is consumed, which also reveals a
// closed socket, and pending notifications are freed. After four passes that still found data, the
// connection's status decides.
bool PgConnection::StillAlive() {
  if (Broken()) return false;
  // An idle connection has nothing to read; data or end-of-file means the server spoke or left
  // (a restart terminates every backend).
  for (int i = 0; i < 4; ++i) {
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    const int n = ::poll(&pfd, 1, 0);
    if (n <= 0) return n == 0;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) {
      broken_ = true;
      return false;
    }
    while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  }
  return !Broken();
}

// Accepts only commands that return no rows; a query that yields rows is reported as a failure, as
// is an empty string.
Result<void> PgConnection::Execute(const char* sql) {
  ResultPtr res(PQexec(conn_, sql));
  if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    Error err = ResultError(res.get(), conn_);
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    return err;
  }
  return Ok();
}

// Returns the number of rows for a statement that yields them, otherwise the number affected. The
// result is fully received before the first callback, so an error from the callback can end the
// loop early without leaving unread rows on the connection.
Result<std::int64_t> PgConnection::Run(std::string_view sql, std::span<const Value> params,
                                       RowSink on_row, bool reuse) {
  const int n = static_cast<int>(params.size());
  std::vector<Oid> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size(), 1);

  std::size_t fixed = 0;
  for (const Value& v : params) {
    // Eight bytes is an upper bound for each fixed-size value, as a bool takes just one.
    if (!v.is_null() && v.type() != ValueType::kText) fixed += 8;
  }
  std::string scratch;
  scratch.reserve(fixed);  // no reallocation below: the pointers into it stay valid
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    types[i] = OidOf(v.type());
    // The pointer stays null, which libpq sends as SQL NULL; the type is still declared.
    if (v.is_null()) continue;
    const std::size_t at = scratch.size();
    switch (v.type()) {
      case ValueType::kInt:
        AppendBigEndian(scratch, v.as_int());
        lengths[i] = 8;
        break;
      case ValueType::kBool:
        scratch += v.as_bool() ? '\1' : '\0';
        lengths[i] = 1;
        break;
      case ValueType::kTime: {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(v.as_time().time_since_epoch())
                .count();
        // Shifts from the Unix epoch to the server's: 946684800 seconds after 1970 is sent as 0.
        AppendBigEndian(scratch, us - kPgEpochUnixSeconds * 1'000'000);
        lengths[i] = 8;
        break;
      }
      case ValueType::kText:
        values[i] = v.as_text().data();
        lengths[i] = static_cast<int>(v.as_text().size());
        // Text is sent from where it lies, with an explicit length, so it skips the scratch
        // pointer set below.
        continue;
    }
    values[i] = scratch.data() + at;
  }

  auto fail = [&](const PGresult* res) -> Error {
    Error err = ResultError(res, conn_);
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    return err;
  };

  ResultPtr res;
  if (reuse) {
    // Parameter types belong to the key because a prepared statement is fixed to them: the same
    // SQL with an integer and a text ends in "20,25,", and with two texts in "25,25,".
    std::string key(sql);
    key += '\x1f';
    for (Oid t : types) key += std::to_string(t) + ",";
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      // A full cache is dropped whole. The map is cleared only after the server has deallocated,
      // so a failure leaves both sides in step.
      if (cache_.size() >= kMaxCached) {
        ResultPtr dealloc(PQexec(conn_, "DEALLOCATE ALL"));
        if (dealloc == nullptr || PQresultStatus(dealloc.get()) != PGRES_COMMAND_OK) {
          return fail(dealloc.get());
        }
        cache_.clear();
      }
      std::string name = "folio_" + std::to_string(++next_name_);
      const std::string text(sql);
      ResultPtr prep(PQprepare(conn_, name.c_str(), text.c_str(), n, types.data()));
      if (prep == nullptr || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
        return fail(prep.get());
      }
      // Stored only after a successful prepare, so a failed statement is prepared afresh next time
      // under a new number.
      it = cache_.emplace(std::move(key), std::move(name)).first;
    }
    // The final 1 asks for binary results, which PgRow depends on.
    res.reset(PQexecPrepared(conn_, it->second.c_str(), n, values.data(), lengths.data(),
                             formats.data(), 1));
  } else {
    const std::string text(sql);
    res.reset(PQexecParams(conn_, text.c_str(), n, types.data(), values.data(), lengths.data(),
                           formats.data(), 1));
  }
  if (res == nullptr) return fail(nullptr);
  switch (PQresultStatus(res.get())) {
    case PGRES_TUPLES_OK: {
      const int rows = PQntuples(res.get());
      for (int r = 0; r < rows; ++r) {
        PgRow row(res.get(), r);
        if (auto ok = on_row(row); !ok) return std::move(ok).error();
      }
      return static_cast<std::int64_t>(rows);
    }
    case PGRES_COMMAND_OK: {
      const char* affected = PQcmdTuples(res.get());
      // Commands without a row count, such as CREATE TABLE, give an empty string and so 0.
      return affected[0] == '\0' ? std::int64_t{0} : std::int64_t{std::atoll(affected)};
    }
    default:
      return fail(res.get());
  }
}

}  // namespace folio::persistence
