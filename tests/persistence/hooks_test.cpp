/*
 * Drives the before-save hook through creates, whole saves and updates of chosen fields on both
 * engines, and checks what the hook is told, what it can alter and what its failure stops. The
 * fixture creates a table for Gadget and installs a hook that records each call in calls_ and
 * derives one field from a changed address. The cases then write a Gadget and compare the recorded
 * calls with the row read back. Hooks are registered per record type and outlive a single write,
 * so each one installed here is removed again before the state it captures goes away.
 */
#include "persistence/hooks.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "persistence/mapper.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {

// A record of the tests' own, to try the before-save hook on every kind of write.
struct Gadget : model::Model {
  std::string Name;
  std::string SourceUrl;
  std::string Derived;
  bool Active = false;

  // Compares the Model base as well, so equality of two gadgets covers the ID and the rest of the
  // base, not just the four members above.
  bool operator==(const Gadget&) const = default;
};

// Ties the members to a table, which AutoMigrate and the generic Create, Save, First and
// UpdateFields calls work from. The specialization has to stand before the first use of
// RecordTraits<Gadget>.
template <>
struct RecordTraits<Gadget> {
  static const Mapping<Gadget>& Get() {
    // Built once, on first use, and kept for the life of the process, so the returned reference
    // and the pointer to its table stay valid.
    static const auto m =
        MakeMapping<Gadget>("Gadget", {
                                          {"Name", &Gadget::Name, {.index = IndexKind::kUnique}},
                                          {"SourceUrl", &Gadget::SourceUrl},
                                          {"Derived", &Gadget::Derived},
                                          {"Active", &Gadget::Active},
                                      });
    return m;
  }
};

namespace {

using testing::Engine;
using testing::EngineFixture;

// What the hook was given on one call, copied before the hook alters the record.
struct Call {
  WriteInfo::Kind kind;
  bool changes_url;
  std::string url_seen;
};

class HooksTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check db() would be used with no handle installed.
    if (IsSkipped() || HasFatalFailure()) return;
    const TableDef* tables[] = {&RecordTraits<Gadget>::Get().table};
    ASSERT_TRUE(AutoMigrate(db(), tables));
    // Like the provider hook: when the address changes, derive a field from it, or fail.
    SetBeforeSave<Gadget>([this](Gadget& g, const WriteInfo& info) -> Result<void> {
      // Recorded ahead of the early returns, so calls_ also counts the calls that change nothing
      // and the ones that fail.
      calls_.push_back({info.kind(), info.Changes("SourceUrl"), g.SourceUrl});
      if (!info.Changes("SourceUrl")) return Ok();
      // The address "bad" lets a case make the hook fail on demand; the error then reads "fetch
      // failed: unreachable".
      if (g.SourceUrl == "bad") return Error::Wrap("fetch failed", Error("unreachable"));
      g.Derived = "from " + g.SourceUrl;
      return Ok();
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be gone before the fixture is destroyed.
    SetBeforeSave<Gadget>(nullptr);
    EngineFixture::TearDown();
  }

  // Reads the row afresh, so the cases see what was stored and not what an object in memory holds.
  // A failed read is reported and gives an empty Gadget.
  Gadget Stored(std::uint64_t id) {
    const Value p[] = {Value(id)};
    auto g = First<Gadget>(db(), "id = ?", p);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : Gadget{};
  }

  std::vector<Call> calls_;
};

TEST_P(HooksTest, InsertsAndWholeSavesNeverReportAChange) {
  Gadget g;
  g.Name = "one";
  g.SourceUrl = "https://a";
  g.Derived = "as supplied";
  ASSERT_TRUE(Create(db(), g));
  g.SourceUrl = "https://b";
  ASSERT_TRUE(Save(db(), g));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].kind, WriteInfo::Kind::kCreate);
  EXPECT_EQ(calls_[1].kind, WriteInfo::Kind::kSave);
  EXPECT_FALSE(calls_[0].changes_url);
  EXPECT_FALSE(calls_[1].changes_url);
  EXPECT_EQ(Stored(g.ID).Derived, "as supplied");
  EXPECT_EQ(Stored(g.ID).SourceUrl, "https://b");
}

TEST_P(HooksTest, UpdatesOfChosenFieldsReportWhatTheyChange) {
  Gadget g;
  g.Name = "one";
  g.SourceUrl = "https://a";
  ASSERT_TRUE(Create(db(), g));
  calls_.clear();
  struct Case {
    const char* name;
    FieldValues values;
    bool want_change;
    std::string want_derived;
  } cases[] = {
      {"same address", {{"SourceUrl", Value("https://a")}}, false, ""},
      {"other member only", {{"Active", Value(true)}}, false, ""},
      {"new address", {{"SourceUrl", Value("https://b")}}, true, "from https://b"},
      {"by column name",
       {{"source_url", Value("https://c")}, {"Name", Value("renamed")}},
       true,
       "from https://c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    Gadget object = Stored(g.ID);
    ASSERT_TRUE(UpdateFields(db(), object, c.values));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].kind, WriteInfo::Kind::kUpdate);
    EXPECT_EQ(calls_[0].changes_url, c.want_change);
    const Gadget row = Stored(g.ID);
    EXPECT_EQ(row, object) << "the object holds what was written";
    if (c.want_change) {
      EXPECT_EQ(calls_[0].url_seen, row.SourceUrl) << "the hook sees the new address";
      EXPECT_EQ(row.Derived, c.want_derived) << "what the hook set is written";
    }
  }
  // The last case changed the name and the second set Active. Both must have survived the updates
  // in between and after.
  EXPECT_EQ(Stored(g.ID).Name, "renamed");
  EXPECT_TRUE(Stored(g.ID).Active);
}

TEST_P(HooksTest, AFailingHookAbortsTheWrite) {
  Gadget g;
  g.Name = "one";
  g.SourceUrl = "https://a";
  g.Derived = "kept";
  ASSERT_TRUE(Create(db(), g));
  const Gadget before = Stored(g.ID);

  // The update also names a field the hook does not look at, so the comparisons below show that
  // the whole write is dropped and not only the address.
  Gadget object = before;
  auto r = UpdateFields(db(), object, {{"SourceUrl", Value("bad")}, {"Name", Value("changed")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch failed: unreachable");
  EXPECT_EQ(Stored(g.ID), before) << "the row is as it was";
  EXPECT_EQ(object, before) << "the object too";

  // Takes the place of the fixture's hook for Gadget. The refused record keeps ID 0, as no row was
  // inserted to number it.
  SetBeforeSave<Gadget>([](Gadget&, const WriteInfo&) -> Result<void> { return Error("no"); });
  Gadget refused;
  refused.Name = "two";
  ASSERT_FALSE(Create(db(), refused));
  EXPECT_EQ(refused.ID, 0u);
  auto count = Count<Gadget>(db(), "", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1) << "nothing inserted";
}

TEST_P(HooksTest, UpdateFieldsRejectsWhatItCannotWrite) {
  Gadget g;
  g.Name = "one";
  ASSERT_TRUE(Create(db(), g));
  calls_.clear();
  // An unknown field, text for a bool member and the ID are each refused.
  EXPECT_FALSE(UpdateFields(db(), g, {{"Nope", Value("x")}}));
  EXPECT_FALSE(UpdateFields(db(), g, {{"Active", Value("yes")}}));
  EXPECT_FALSE(UpdateFields(db(), g, {{"ID", Value(7)}}));
  EXPECT_TRUE(calls_.empty()) << "rejected before the hook";
  Gadget missing;
  // The fresh table holds one row, so the next ID has none. The update must report that instead of
  // succeeding with nothing written.
  missing.ID = g.ID + 1;
  EXPECT_TRUE(UpdateFields(db(), missing, {{"Name", Value("x")}}).error().Is(RecordNotFound()));
}

// The provider record's own registration point, on its real table.
TEST_P(HooksTest, OidcConfigHookSeesADiscoveryAddressChange) {
  std::vector<bool> seen;
  SetBeforeSave<model::OidcConfig>(
      [&](model::OidcConfig& c, const WriteInfo& info) -> Result<void> {
        seen.push_back(info.Changes("OidcDiscoveryUrl"));
        if (info.Changes("OidcDiscoveryUrl")) c.Issuer = "discovered";
        return Ok();
      });
  model::OidcConfig c;
  c.Name = "idp";
  c.OidcDiscoveryUrl = "https://idp/.well-known/openid-configuration";
  ASSERT_TRUE(repo::User.CreateOidcConfig(c));
  ASSERT_TRUE(repo::User.SaveOidcConfig(c));
  ASSERT_TRUE(repo::User.UpdateOidcConfigFields(
      c, {{"OidcDiscoveryUrl", Value("https://other/.well-known/openid-configuration")}}));
  // The hook refers to the local vector, and TearDown clears only the Gadget hook, so this one is
  // removed here.
  SetBeforeSave<model::OidcConfig>(nullptr);
  // Create and save report no change, and only the update of the field does. The issuer read back
  // below therefore comes from the third call.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(repo::User.GetOidcConfigByName("idp")->Issuer, "discovered");
}

INSTANTIATE_TEST_SUITE_P(Engines, HooksTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         testing::ParamName);

}  // namespace
}  // namespace folio::persistence
