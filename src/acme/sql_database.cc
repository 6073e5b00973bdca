/*
 * Runs transactions and schema migrations on top of the connection interface that each database
 * implements. Transaction puts the caller's work between the statements from Begin and a COMMIT,
 * all on the one session that Run hands out. Migrate repeats exclusive transactions, each of which
 * reads the recorded version and applies at most one migration, until the version equals the
 * number of migrations.
 */
#include "acme/sql_database.h"

#include <charconv>

#include "base/format.h"

namespace morwick::acme {

int64_t SqlRow::Int(size_t column) const {
  const std::string& text = Text(column);
  int64_t value = 0;
  // On empty, non-numeric or overflowing text from_chars leaves `value` at 0; it stops at the
  // first non-digit, so "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

base::Status SqlDatabase::Transaction(const Work& work, bool exclusive) {
  return Run([&](SqlSession& session) -> base::Status {
    for (const std::string& statement : Begin(exclusive)) {
      if (auto begun = session.Script(statement); !begun) {
        (void)session.Script("ROLLBACK");
        return begun;
      }
    }
    if (auto done = work(session); !done) {
      (void)session.Script("ROLLBACK");
      return done;
    }
    return session.Script("COMMIT");
  });
}

base::Status Migrate(SqlDatabase& db) {
  const std::vector<std::string>& migrations = db.Migrations();
  const auto newest = static_cast<int64_t>(migrations.size());
  for (bool current = false; !current;) {
    auto step = db.Transaction(
        [&](SqlSession& session) -> base::Status {
          if (auto created =
                  session.Script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER "
                                 "NOT NULL)");
              !created) {
            return created;
          }
          // MAX over an empty table gives one row holding NULL, which Int reads as 0: a new
          // database.
          auto found = session.Query("SELECT MAX(version) FROM schema_version");
          if (!found) return base::Fail(found.error());
          const int64_t version = found->rows.empty() ? 0 : found->rows[0].Int(0);
          if (version < 0 || version > newest) {
            return base::Fail("database schema version %d is newer than this program's %d", version,
                              newest);
          }
          if (version == newest) {
            current = true;
            return base::Ok();
          }
          // At version 2 this runs migrations[2] and records 3 in the same transaction, so schema
          // and version move together.
          if (auto applied = session.Script(migrations[version]); !applied) return applied;
          const SqlParam next[] = {version + 1};
          auto recorded = session.Query("INSERT INTO schema_version (version) VALUES (?)", next);
          if (!recorded) return base::Fail(recorded.error());
          return base::Ok();
        },
        /*exclusive=*/true);
    if (!step) return step;
  }
  return base::Ok();
}

}  // namespace morwick::acme
