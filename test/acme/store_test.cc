/*
 * Checks that an ACME store behaves the same over SQLite and PostgreSQL. The fixture picks one
 * database location per test, and the helpers that open a store or look at raw rows go to that
 * same location, so a test can write through one handle and read back through another. Setup must
 * finish first, because the location is empty until then. The parameterized tests cover migration,
 * nonces, state transitions, uniqueness, ordering, rollback and revocations. A separate PostgreSQL
 * test tries bad connection strings and inspects the error text.
 */
#include "acme/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "acme/sql_database.h"
#include "base/format.h"
#include "testing/postgres_server.h"

namespace morwick::acme {
namespace {

// Every test runs against each implementation: the embedded SQLite file and a
// PostgreSQL server that the test program starts.
enum class Backend { kSQLite, kPostgres };

// Becomes the last part of the test name, as in "ListsInTheOrderOfCreation/SQLite". GoogleTest
// accepts only letters, digits and underscores here, and the names must be unique within the
// suite.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSQLite ? "SQLite" : "PostgreSQL";
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      morwick::testing::PostgresServer& server = morwick::testing::PostgresServer::Shared();
      // Skipping returns from SetUp and keeps the test body from running. TearDown still runs
      // afterwards, and for PostgreSQL it does nothing.
      if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
      ASSERT_EQ(server.error(), "");
      location_ = server.NewDatabase();
      ASSERT_NE(location_, "") << server.error();
      return;
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterized test contains a slash, which would be taken as a directory in
    // the path below. "ListsInTheOrderOfCreation/SQLite" becomes
    // "ListsInTheOrderOfCreation-SQLite".
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests within one program apart.
    location_ = (std::filesystem::temp_directory_path() /
                 ("acme-store-" + std::to_string(::getpid()) + "-" + name + ".db"))
                    .string();
    // A killed run may have left a file behind, and process ids are reused. The migration and
    // uniqueness tests need to start from an empty database.
    Remove();
  }
  void TearDown() override {
    // For PostgreSQL the location is a connection string and not a path, so there is no file to
    // remove.
    if (GetParam() == Backend::kSQLite) Remove();
  }
  void Remove() {
    // In WAL mode SQLite keeps two companion files beside the database, and a leftover one must
    // not be paired with a new database file. Removing a file that does not exist is not an error
    // for std::filesystem::remove.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(location_ + suffix);
  }
  // Hands the result back without asserting anything, so that it can run on several threads at
  // once and the caller can check each outcome afterwards.
  base::Result<std::shared_ptr<Store>> TryOpen() {
    return GetParam() == Backend::kSQLite ? OpenSQLiteStore(location_)
                                          : OpenPostgresStore(location_);
  }
  std::shared_ptr<Store> Open() {
    auto store = TryOpen();
    // ASSERT_TRUE cannot be used here because it needs a function returning void. The streamed
    // message is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store.value_or(nullptr);
  }
  // The database itself, to look at what the store left there.
  std::shared_ptr<SqlDatabase> Database() {
    auto db = GetParam() == Backend::kSQLite ? OpenSQLiteDatabase(location_)
                                             : OpenPostgresDatabase(location_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db.value_or(nullptr);
  }
  // The first row of `sql` on the database.
  SqlRow Row(const std::string& sql) {
    // Declared outside the callback because the query result ends with it. The row stays empty
    // when the query returns nothing.
    SqlRow row;
    auto db = Database();
    EXPECT_TRUE(db->Run([&](SqlSession& session) -> base::Status {
      auto result = session.Query(sql);
      if (!result) return base::Fail(result.error());
      if (!result->rows.empty()) row = result->rows[0];
      return base::Ok();
    }));
    return row;
  }
  // A file path for SQLite, a connection string for PostgreSQL.
  std::string location_;
};

TEST_P(StoreTest, MigratesOnceAndKeepsRecordsAcrossOpens) {
  {
    // The inner scope releases this handle before the next Open, so the checks further down read
    // what was stored in the database.
    auto store = Open();
    ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {"mailto:x@y.test"}, "ops", 5}));
    ASSERT_TRUE(store->AddNonce("n1", 100));
    Order order{"o1", "a1", "web", "pending", 1000, {{"dns", "a.test"}}, {"z1"}, "", "", 10};
    Authorization authz{"z1", "a1", "o1", {"dns", "a.test"}, "pending", 1000, false};
    Challenge challenge{"c1", "z1", "http-01", "pending", "tok", 0, ""};
    ASSERT_TRUE(store->CreateOrder(order, {authz}, {challenge}));
  }
  auto store = Open();
  // Versions count up from 1 with one row per migration, so the row count and the highest version
  // both equal the number of migrations. With three migrations run twice, the maximum would still
  // be 3 but the count would be 6.
  const auto newest = static_cast<int64_t>(Database()->Migrations().size());
  SqlRow versions = Row("SELECT COUNT(*), MAX(version) FROM schema_version");
  EXPECT_EQ(versions.Int(0), newest);
  EXPECT_EQ(versions.Int(1), newest);
  if (GetParam() == Backend::kSQLite) {
    EXPECT_EQ(Row("PRAGMA journal_mode").Text(0), "wal");
  }

  auto account = store->FindAccountByThumbprint("tp1");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->contact, std::vector<std::string>{"mailto:x@y.test"});
  EXPECT_EQ(account->external_key_id, "ops");
  auto order = store->GetOrder("o1");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->identifiers, (std::vector<Identifier>{{"dns", "a.test"}}));
  EXPECT_EQ(order->authorization_ids, std::vector<std::string>{"z1"});
  auto challenges = store->ListChallenges("z1");
  ASSERT_EQ(challenges->size(), 1u);
  EXPECT_EQ((*challenges)[0].token, "tok");
  EXPECT_TRUE(*store->ConsumeNonce("n1", 50));
}

TEST_P(StoreTest, NoncesAreUsableOnceAndUntilTheyExpire) {
  auto store = Open();
  ASSERT_TRUE(store->AddNonce("n1", 100));
  ASSERT_TRUE(store->AddNonce("n2", 100));
  // The nonce carries its expiry time and the caller passes the current time: 99 is before 100, so
  // the first use succeeds. A repeated, expired or unknown nonce gives a false value, not an
  // error.
  EXPECT_TRUE(*store->ConsumeNonce("n1", 99));
  EXPECT_FALSE(*store->ConsumeNonce("n1", 99));
  EXPECT_FALSE(*store->ConsumeNonce("n2", 101));
  EXPECT_FALSE(*store->ConsumeNonce("never", 1));
}

TEST_P(StoreTest, TransitionsHappenOnlyFromTheExpectedState) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  ASSERT_TRUE(store->CreateOrder({"o1", "a1", "web", "ready", 1000, {}, {}, "", "", 10}, {}, {}));
  EXPECT_TRUE(*store->TransitionOrder("o1", "ready", "processing"));
  // The order is already "processing", so the expected state no longer matches and nothing
  // changes. Of two callers attempting the same transition, only one is told true.
  EXPECT_FALSE(*store->TransitionOrder("o1", "ready", "processing"));
  EXPECT_EQ(store->GetOrder("o1")->status, "processing");
  EXPECT_TRUE(store->GetOrder("nope").error().Is<NotFound>());
}

TEST_P(StoreTest, AnAccountKeyBelongsToOneAccount) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  ASSERT_TRUE(store->CreateAccount({"a2", "valid", "{}", "tp2", {}, "", 5}));
  EXPECT_TRUE(store->CreateAccount({"a3", "valid", "{}", "tp1", {}, "", 5}).error().Is<Conflict>());
  // Uniqueness must hold on a key change as well as on creation: tp1 still belongs to a1.
  EXPECT_TRUE(store->ChangeAccountKey("a2", "{}", "tp1").error().Is<Conflict>());
  EXPECT_TRUE(store->ChangeAccountKey("a2", "{\"k\":1}", "tp3"));
  EXPECT_EQ(store->FindAccountByThumbprint("tp3")->id, "a2");
}

TEST_P(StoreTest, ListsInTheOrderOfCreation) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  // Same second, ids out of alphabetical order: creation order is kept all the same.
  for (const char* id : {"o3", "o1", "o2"}) {
    ASSERT_TRUE(store->CreateOrder({id, "a1", "web", "pending", 1000, {}, {}, "", "", 10}, {}, {}));
  }
  EXPECT_EQ(*store->ListOrders("a1"), (std::vector<std::string>{"o3", "o1", "o2"}));
  // The lower bound is inclusive: all three orders were created at 10, so counting from 10 gives 3
  // and from 11 gives 0.
  EXPECT_EQ(*store->CountOrdersSince("a1", 10), 3);
  EXPECT_EQ(*store->CountOrdersSince("a1", 11), 0);
  Authorization authz{"z1", "a1", "o4", {"dns", "a.test"}, "pending", 1000, true};
  ASSERT_TRUE(store->CreateOrder({"o4", "a1", "web", "pending", 1000, {}, {"z1"}, "", "", 10},
                                 {authz},
                                 {{"c2", "z1", "tls-alpn-01", "pending", "t", 0, ""},
                                  {"c1", "z1", "http-01", "processing", "t", 0, ""}}));
  auto challenges = store->ListChallenges("z1");
  ASSERT_EQ(challenges->size(), 2u);
  // c2 was passed first, so it comes first although c1 sorts before it.
  EXPECT_EQ((*challenges)[0].id, "c2");
  EXPECT_EQ(*store->ListChallengeIDs("processing"), std::vector<std::string>{"c1"});
  EXPECT_TRUE(store->GetAuthorization("z1")->wildcard);
}

TEST_P(StoreTest, AFailedOrderLeavesNothingBehind) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  Authorization authz{"z1", "a1", "o1", {"dns", "a.test"}, "pending", 1000, false};
  // The second challenge repeats the first one's id: the whole order is refused.
  EXPECT_FALSE(store->CreateOrder({"o1", "a1", "web", "pending", 1000, {}, {"z1"}, "", "", 10},
                                  {authz},
                                  {{"c1", "z1", "http-01", "pending", "t", 0, ""},
                                   {"c1", "z1", "dns-01", "pending", "t", 0, ""}}));
  EXPECT_TRUE(store->GetOrder("o1").error().Is<NotFound>());
  EXPECT_TRUE(store->GetAuthorization("z1").error().Is<NotFound>());
  // Listing for an unknown authorization gives an empty list, whereas fetching the authorization
  // itself gives NotFound.
  EXPECT_TRUE(store->ListChallenges("z1")->empty());
}

TEST_P(StoreTest, ARevocationIsKeptOnceAndListedUntilTheCertificateExpires) {
  auto store = Open();
  ASSERT_TRUE(store->AddCertificate({"c1", "a1", "o1", "PEM", 10, "1f"}));
  EXPECT_EQ(store->FindCertificateBySerial("1f")->id, "c1");
  EXPECT_TRUE(store->FindCertificateBySerial("2f").error().Is<NotFound>());
  ASSERT_TRUE(store->AddRevocation({"1f", "c1", 1, 20, 1000}));
  // No certificate c0 was added, so a revocation does not depend on a stored certificate.
  ASSERT_TRUE(store->AddRevocation({"0a", "c0", 0, 30, 500}));
  EXPECT_TRUE(store->AddRevocation({"1f", "c1", 4, 40, 1000}).error().Is<Conflict>());
  auto listed = store->ListRevocations(500);
  ASSERT_EQ(listed->size(), 2u);
  // 0a was added second and revoked later, yet it is listed first, so the list does not follow
  // insertion order. It expires at 500 and is still listed at 500; at 501 it is gone, which leaves
  // one entry.
  EXPECT_EQ((*listed)[0].serial, "0a");
  EXPECT_EQ((*listed)[1].certificate_id, "c1");
  EXPECT_EQ((*listed)[1].reason, 1);  // the first revocation stands
  EXPECT_EQ((*listed)[1].revoked, 20);
  EXPECT_EQ(store->ListRevocations(501)->size(), 1u);
}

// A database of the first schema version, with a certificate in it, is brought to the
// newest version: the certificate stays (without a serial) and revocations can be kept.
TEST_P(StoreTest, AnUpgradedDatabaseKeepsItsCertificates) {
  auto db = Database();
  ASSERT_TRUE(db->Transaction([&](SqlSession& session) -> base::Status {
    if (auto created = session.Script("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                                      "INSERT INTO schema_version (version) VALUES (1)");
        !created) {
      return created;
    }
    // Index 0 holds the step that leads to version 1, matching the row inserted above. Opening the
    // store then has only the later steps to apply.
    if (auto first = session.Script(db->Migrations()[0]); !first) return first;
    return session.Script(
        "INSERT INTO certificates (id, account_id, order_id, chain_pem, created) "
        "VALUES ('old', 'a1', 'o1', 'PEM', 5)");
  }));
  auto store = Open();
  auto old = store->GetCertificate("old");
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->chain_pem, "PEM");
  EXPECT_EQ(old->serial, "");
  EXPECT_TRUE(store->FindCertificateBySerial("").error().Is<NotFound>());
  EXPECT_TRUE(store->AddRevocation({"1f", "old", 0, 20, 1000}));
}

// Replicas starting at once against one database: each migrates or finds the schema
// migrated, and the versions are recorded once.
TEST_P(StoreTest, StoresOpeningTogetherMigrateOnce) {
  constexpr int kOpeners = 4;
  // The slots exist before the threads start, so each thread writes only its own element and the
  // vector never reallocates. A slot that was never written would show up as "not opened".
  std::vector<base::Result<std::shared_ptr<Store>>> opened(kOpeners, base::Fail("not opened"));
  {
    std::vector<std::jthread> threads;
    // The index is captured by value because the loop goes on changing it. Each jthread joins on
    // destruction, so the end of this scope waits for all the openers before the results are read.
    for (int i = 0; i < kOpeners; ++i) threads.emplace_back([&, i] { opened[i] = TryOpen(); });
  }
  for (const auto& store : opened) ASSERT_TRUE(store.has_value()) << store.error().message();
  const auto newest = static_cast<int64_t>(Database()->Migrations().size());
  EXPECT_EQ(Row("SELECT COUNT(*) FROM schema_version").Int(0), newest);
  // A nonce that one hands out, another takes, once.
  ASSERT_TRUE((*opened[0])->AddNonce("n1", 100));
  EXPECT_TRUE(*(*opened[1])->ConsumeNonce("n1", 50));
  EXPECT_FALSE(*(*opened[2])->ConsumeNonce("n1", 50));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

// The connection string's password never shows in an error.
TEST(PostgresStoreTest, ErrorsNeverShowThePassword) {
  morwick::testing::PostgresServer& server = morwick::testing::PostgresServer::Shared();
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  ASSERT_EQ(server.error(), "");
  const std::string secret = "s3cr3t-Pa55word";
  const std::string port = std::to_string(server.port());
  for (const std::string& conninfo : {
           // Wrong password for the right user.
           "host=127.0.0.1 port=" + port + " user=morwick dbname=postgres password=" + secret,
           // A database that does not exist, with the right password changed.
           "postgresql://morwick:" + secret + "@127.0.0.1:" + port + "/nowhere",
           // Strings that do not parse.
           "host=127.0.0.1 password=" + secret + " bogus",
           "postgresql://morwick:" + secret + "%zz@127.0.0.1:" + port + "/postgres",
       }) {
    // The first two strings fail while connecting and the last two while parsing: "bogus" has no
    // equals sign and "%zz" is not a valid percent escape. Parse errors matter here because libpq
    // may quote pieces of its input in them.
    auto store = OpenPostgresStore(conninfo);
    ASSERT_FALSE(store.has_value()) << conninfo;
    EXPECT_EQ(store.error().message().find(secret), std::string::npos) << store.error().message();
    // Both kinds of failure must carry the same prefix, so an empty message would not pass merely
    // by lacking the password.
    EXPECT_NE(store.error().message().find("failed to connect to the ACME database"),
              std::string::npos)
        << store.error().message();
  }
}

}  // namespace
}  // namespace morwick::acme
