#include "acme/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace morwick::acme {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("acme-store-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                .string();
    Remove();
  }
  void TearDown() override { Remove(); }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
  std::shared_ptr<Store> Open() {
    auto store = OpenSQLiteStore(path_);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store.value_or(nullptr);
  }
  std::string path_;
};

TEST_F(StoreTest, MigratesOnceAndKeepsRecordsAcrossOpens) {
  {
    auto store = Open();
    ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {"mailto:x@y.test"}, "ops", 5}));
    ASSERT_TRUE(store->AddNonce("n1", 100));
    Order order{"o1", "a1", "web", "pending", 1000, {{"dns", "a.test"}}, {"z1"}, "", "", 10};
    Authorization authz{"z1", "a1", "o1", {"dns", "a.test"}, "pending", 1000, false};
    Challenge challenge{"c1", "z1", "http-01", "pending", "tok", 0, ""};
    ASSERT_TRUE(store->CreateOrder(order, {authz}, {challenge}));
  }
  auto store = Open();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(version) FROM schema_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), SQLiteSchemaVersion());
  EXPECT_EQ(sqlite3_column_int(stmt, 1), SQLiteSchemaVersion());
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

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

TEST_F(StoreTest, NoncesAreUsableOnceAndUntilTheyExpire) {
  auto store = Open();
  ASSERT_TRUE(store->AddNonce("n1", 100));
  ASSERT_TRUE(store->AddNonce("n2", 100));
  EXPECT_TRUE(*store->ConsumeNonce("n1", 99));
  EXPECT_FALSE(*store->ConsumeNonce("n1", 99));
  EXPECT_FALSE(*store->ConsumeNonce("n2", 101));
  EXPECT_FALSE(*store->ConsumeNonce("never", 1));
}

TEST_F(StoreTest, TransitionsHappenOnlyFromTheExpectedState) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  ASSERT_TRUE(store->CreateOrder({"o1", "a1", "web", "ready", 1000, {}, {}, "", "", 10}, {}, {}));
  EXPECT_TRUE(*store->TransitionOrder("o1", "ready", "processing"));
  EXPECT_FALSE(*store->TransitionOrder("o1", "ready", "processing"));
  EXPECT_EQ(store->GetOrder("o1")->status, "processing");
  EXPECT_TRUE(store->GetOrder("nope").error().Is<NotFound>());
}

TEST_F(StoreTest, AnAccountKeyBelongsToOneAccount) {
  auto store = Open();
  ASSERT_TRUE(store->CreateAccount({"a1", "valid", "{}", "tp1", {}, "", 5}));
  ASSERT_TRUE(store->CreateAccount({"a2", "valid", "{}", "tp2", {}, "", 5}));
  EXPECT_TRUE(store->CreateAccount({"a3", "valid", "{}", "tp1", {}, "", 5}).error().Is<Conflict>());
  EXPECT_TRUE(store->ChangeAccountKey("a2", "{}", "tp1").error().Is<Conflict>());
  EXPECT_TRUE(store->ChangeAccountKey("a2", "{\"k\":1}", "tp3"));
  EXPECT_EQ(store->FindAccountByThumbprint("tp3")->id, "a2");
}

}  // namespace
}  // namespace morwick::acme
