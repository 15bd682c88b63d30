// How a record maps to its table: members in declaration order with their column rules, derived
// by the naming rules. A record type R is mapped by specialising RecordTraits<R>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "frame/result.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/naming.hpp"
#include "persistence/records.hpp"
#include "persistence/schema.hpp"

namespace folio::persistence {

// One alternative for each member type a record may map. KindOf switches on the position in this
// list, so reordering the types here changes the column kinds unless its cases move too.
template <typename R>
using MemberPtr = std::variant<std::uint64_t R::*, std::int64_t R::*, std::string R::*, bool R::*,
                               TimePoint R::*, std::optional<TimePoint> R::*>;

enum class IndexKind { kNone, kPlain, kUnique };

// The defaults describe a nullable column with no index and no default value, so a declaration
// names only what differs.
struct ColumnRules {
  IndexKind index = IndexKind::kNone;
  bool not_null = false;
  std::optional<std::string_view> default_value = std::nullopt;
};

// The views are not owned: their text must stay alive until MakeMapping has copied it into the
// table definition.
template <typename R>
struct FieldDecl {
  std::string_view member;
  MemberPtr<R> ptr;
  ColumnRules rules = {};
};

// A member that names another record (`User`), stored in the column of `foreign_key_member`.
struct BelongsToDecl {
  // The relation gives the constraint its name, while foreign_key_member gives the column. That
  // member must also be declared as a field, since MakeMapping adds only the constraint for it.
  std::string_view relation;
  std::string_view foreign_key_member;
  std::string_view ref_record;
};

// A list of other records kept in a join table (`Labels` in post_labels).
struct ManyToManyDecl {
  std::string_view join_table;
  std::string_view ref_record;
  std::string_view on_delete;
  std::string_view on_update;
};

// Position i means the same column in table.columns, in members and in select_list. ReadRecord,
// the inserts and the updates rely on this, so the three must be filled together.
template <typename R>
struct Mapping {
  std::string record;
  TableDef table;
  std::vector<MemberPtr<R>> members;  // parallel to table.columns
  std::vector<TableDef> join_tables;
  std::string select_list;  // every column, quoted, in declaration order

  // Index of a column named by its member ("OidcDiscoveryUrl") or column name; -1 if none.
  int IndexOf(std::string_view name) const {
    // A linear search that takes the first match. Callers must test for -1 before using the result
    // as an index.
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].member == name || table.columns[i].name == name) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// Declared without a body, so using the mapper with a record that has no specialisation fails at
// compile time.
template <typename R>
struct RecordTraits;  // static const Mapping<R>& Get();

template <typename R>
ColumnKind KindOf(const MemberPtr<R>& ptr) {
  // Never yields kId: an id is a plain unsigned integer by type, and MakeMapping picks it out by
  // its member name.
  switch (ptr.index()) {
    case 0:
      return ColumnKind::kUint;
    case 1:
      return ColumnKind::kInt;
    case 2:
      return ColumnKind::kText;
    case 3:
      return ColumnKind::kBool;
    case 4:
      return ColumnKind::kTime;
    default:
      return ColumnKind::kNullableTime;
  }
}

// Builds the mapping of record R (which derives from model::Model): the common members first,
// then `fields`, then the foreign keys of `belongs_to` and the join tables of `many_to_many`.
template <typename R>
Mapping<R> MakeMapping(std::string_view record, std::vector<FieldDecl<R>> fields,
                       std::vector<BelongsToDecl> belongs_to = {},
                       std::vector<ManyToManyDecl> many_to_many = {}) {
  // The casts below turn pointers to members of model::Model into pointers to members of R, which
  // is valid only when R derives from it.
  static_assert(std::is_base_of_v<model::Model, R>);
  Mapping<R> m;
  m.record = record;
  m.table.name = TableName(record);
  // These four lead the column order of every mapped record. DeletedAt gets a plain index, and the
  // mapper's lookups filter on its column.
  std::vector<FieldDecl<R>> all = {
      {"ID", static_cast<std::uint64_t R::*>(&model::Model::ID)},
      {"CreatedAt", static_cast<TimePoint R::*>(&model::Model::CreatedAt)},
      {"UpdatedAt", static_cast<TimePoint R::*>(&model::Model::UpdatedAt)},
      {"DeletedAt",
       static_cast<std::optional<TimePoint> R::*>(&model::Model::DeletedAt),
       {.index = IndexKind::kPlain}},
  };
  all.insert(all.end(), fields.begin(), fields.end());
  for (const auto& f : all) {
    ColumnDef col;
    col.name = ColumnName(f.member);
    col.member = f.member;
    col.kind = f.member == "ID" ? ColumnKind::kId : KindOf<R>(f.ptr);
    col.not_null = f.rules.not_null;
    // The declaration holds a view, so the text is copied for the mapping to own.
    if (f.rules.default_value) col.default_value = std::string(*f.rules.default_value);
    // The index entry and the select list both read col.name, so they must come before col is
    // moved into the table.
    if (f.rules.index != IndexKind::kNone) {
      m.table.indexes.push_back(
          {IndexName(m.table.name, col.name), col.name, f.rules.index == IndexKind::kUnique});
    }
    if (!m.select_list.empty()) m.select_list += ',';
    m.select_list += QuoteIdent(col.name);
    m.table.columns.push_back(std::move(col));
    m.members.push_back(f.ptr);
  }
  m.table.primary_key = {"id"};
  // A belongs-to link refers to the other table's id and passes empty texts for its delete and
  // update actions, unlike the join tables below.
  for (const auto& b : belongs_to) {
    m.table.foreign_keys.push_back({ForeignKeyName(m.table.name, b.relation),
                                    ColumnName(b.foreign_key_member), TableName(b.ref_record), "id",
                                    "", ""});
  }
  for (const auto& mm : many_to_many) {
    TableDef jt;
    jt.name = mm.join_table;
    const std::string own = JoinColumnName(record, "id");
    const std::string ref = JoinColumnName(mm.ref_record, "id");
    // Neither column is marked not null here. Both belong to the primary key, and the migration
    // does not compare nullability for key columns.
    jt.columns = {{own, "", ColumnKind::kUint, false, std::nullopt},
                  {ref, "", ColumnKind::kUint, false, std::nullopt}};
    // The two ids form one key, so the same pair can be stored only once.
    jt.primary_key = {own, ref};
    // Both links share the declared actions: one refers to this record's table, the other to the
    // table of ref_record.
    jt.foreign_keys = {{ForeignKeyName(jt.name, record), own, m.table.name, "id",
                        std::string(mm.on_delete), std::string(mm.on_update)},
                       {ForeignKeyName(jt.name, mm.ref_record), ref, TableName(mm.ref_record), "id",
                        std::string(mm.on_delete), std::string(mm.on_update)}};
    m.join_tables.push_back(std::move(jt));
  }
  return m;
}

template <typename R>
Value GetValue(const R& r, const MemberPtr<R>& ptr) {
  // The variant selects the member's type at run time, and each branch is compiled for that one
  // type. An absent optional time becomes a null Value; the other types have no null form.
  return std::visit(
      [&](auto p) -> Value {
        using T = std::remove_cvref_t<decltype(r.*p)>;
        if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
          return Value::Nullable(r.*p);
        } else {
          return Value(r.*p);
        }
      },
      ptr);
}

// Empty text, zero, false, the zero time, or no time.
template <typename R>
bool IsZero(const R& r, const MemberPtr<R>& ptr) {
  return std::visit(
      [&](auto p) -> bool {
        using T = std::remove_cvref_t<decltype(r.*p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return (r.*p).empty();
        } else if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
          return !(r.*p).has_value();
        } else {
          // False, 0 and the zero time count as empty, so UpdateNonZero does not write a member
          // holding one of them.
          return r.*p == T{};
        }
      },
      ptr);
}

// Sets a member from a value of its own type (an integer for integers, NULL only for DeletedAt).
template <typename R>
Result<void> SetValue(R& r, const MemberPtr<R>& ptr, const Value& v, std::string_view member) {
  // Each check comes before the assignment, so a value of the wrong type leaves the member as it
  // was and ends in an error naming the member.
  const bool ok = std::visit(
      [&](auto p) -> bool {
        using T = std::remove_cvref_t<decltype(r.*p)>;
        if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
          // The type is tested before null, so even a NULL is accepted only when its Value has the
          // time type.
          if (v.type() != ValueType::kTime) return false;
          r.*p = v.is_null() ? std::nullopt : std::optional<TimePoint>(v.as_time());
        } else {
          if (v.is_null()) return false;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.type() != ValueType::kText) return false;
            r.*p = v.as_text();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v.type() != ValueType::kBool) return false;
            r.*p = v.as_bool();
          } else if constexpr (std::is_same_v<T, TimePoint>) {
            if (v.type() != ValueType::kTime) return false;
            r.*p = v.as_time();
          } else {
            if (v.type() != ValueType::kInt) return false;
            // Signed and unsigned members share the one integer value type, and the cast gives
            // each its own.
            r.*p = static_cast<T>(v.as_int());
          }
        }
        return true;
      },
      ptr);
  if (!ok) return Error("a value of the wrong type for " + std::string(member));
  return Ok();
}

template <typename R>
Result<void> ReadColumn(R& r, const MemberPtr<R>& ptr, const RowReader& row, int col) {
  // The member's type picks the reader, so col must be the position of that member's column in the
  // row. Only the optional time tests for NULL before reading.
  return std::visit(
      [&](auto p) -> Result<void> {
        using T = std::remove_cvref_t<decltype(r.*p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto v = row.Text(col);
          if (!v) return std::move(v).error();
          (r.*p).assign(v->data(), v->size());
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = row.Bool(col);
          if (!v) return std::move(v).error();
          r.*p = *v;
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          auto v = row.Time(col);
          if (!v) return std::move(v).error();
          r.*p = *v;
        } else if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
          if (row.IsNull(col)) {
            r.*p = std::nullopt;
            return Ok();
          }
          auto v = row.Time(col);
          if (!v) return std::move(v).error();
          r.*p = *v;
        } else {
          auto v = row.Int(col);
          if (!v) return std::move(v).error();
          r.*p = static_cast<T>(*v);
        }
        return Ok();
      },
      ptr);
}

// A record from a row whose columns are the mapping's select list.
template <typename R>
Result<R> ReadRecord(const Mapping<R>& m, const RowReader& row) {
  // Starts from an empty record and reads result column i into member i, which holds only for rows
  // selected with this mapping's select_list.
  R r{};
  for (std::size_t i = 0; i < m.members.size(); ++i) {
    if (auto ok = ReadColumn(r, m.members[i], row, static_cast<int>(i)); !ok) {
      // The column name is wrapped around the error so that a failed read tells which column
      // caused it.
      return Error::Wrap(m.table.columns[i].name, std::move(ok).error());
    }
  }
  return r;
}

}  // namespace folio::persistence
