/*
 * Keeps one SQLite connection for the process and opens it when db() is first asked for it.
 * Opening creates the folders, opens the file and compares its user_version with kSchemaVersion; a
 * new file gets its tables and an older one a new stamp, both inside a transaction. The connection
 * reaches db_ only after all of that succeeded, so a failed attempt leaves nothing open and the
 * next db() starts over. Closing, or moving to another support folder, also makes the next db()
 * open again.
 */
#include "app/utils/sql/Dbase.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/utils/storage/DeviceId.h"
#include "app/utils/log/P.h"
#include "platform/Platform.h"

namespace sql {
namespace {

// Run in this order, and only when user_version is 0. There is no IF NOT EXISTS, so a table
// already present fails the statement and rolls back the whole build.
const char* const kCreate[] = {
    "CREATE TABLE devices(name TEXT,uuid TEXT,value TEXT)",
    "CREATE TABLE users(login TEXT,value TEXT)",
    "CREATE TABLE sys(name TEXT,value TEXT)",
    "CREATE TABLE rules(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,value TEXT)",
    "CREATE TABLE ensers(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,code TEXT)",
    "CREATE TABLE dns(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,value TEXT)",
    "CREATE TABLE nodes(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,sid TEXT,value TEXT)",
};

int userVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK)
    throw SqlError(sqlite3_errmsg(db));
  int rc = sqlite3_step(st);
  int v = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  if (v < 0) throw SqlError(sqlite3_errmsg(db));
  return v;
}

void setUserVersion(sqlite3* db, int v) { exec(db, ("PRAGMA user_version=" + std::to_string(v)).c_str()); }

}  // namespace

void exec(sqlite3* db, const char* sqlText) {
  char* err = nullptr;
  if (sqlite3_exec(db, sqlText, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases SQLite's buffer.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw SqlError(msg);
  }
}

Dbase& Dbase::instance() {
  static Dbase d;
  return d;
}

Dbase::Dbase() : deviceId_([] { return storage::AppDeviceId::instance().getDeviceId(); }) {}

Dbase::~Dbase() { close(); }

void Dbase::setAppSupportDir(const QString& dir) {
  appSupportDir_ = dir;
  // Setting the folder already in use keeps the connection open.
  if (db_ && openPath_ != databasePath()) close();
}

void Dbase::setDeviceIdSource(encrtpt::Dbenc::DeviceIdSource source) { deviceId_ = std::move(source); }

QString Dbase::databasePath() const {
  QString base = appSupportDir_.isEmpty() ? platform::appDataDir() : appSupportDir_;
  return base + "/databases/brimo_3.db";
}

encrtpt::Dbenc Dbase::cipher() const { return encrtpt::Dbenc(deviceId_); }

void Dbase::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  openPath_.clear();
}

sqlite3* Dbase::db() {
  if (!db_) initDB();
  return db_;
}

void Dbase::initDB() {
  close();
  const QString path = databasePath();
  // Strips two levels: /a/databases/brimo_3.db gives /a/databases, then /a.
  const QString support = QFileInfo(QFileInfo(path).absolutePath()).absolutePath();
  if (!QDir().mkpath(support)) throw SqlError("cannot create application support folder");
  if (!QFileInfo::exists(path) && !QDir().mkpath(QFileInfo(path).absolutePath()))
    throw SqlError("cannot create database folder");

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails; it carries the message and still has
    // to be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqlError("cannot open database: " + msg);
  }
  try {
    sqlite3_busy_timeout(db, 5000);
    int v = userVersion(db);
    if (v != kSchemaVersion) {
      // One transaction, so a crash mid-way never leaves half a schema that
      // every later start would trip over.
      sql::exec(db, "BEGIN IMMEDIATE");
      try {
        // Read again under the write lock, because another process may have built the schema since
        // the first read. In that case v is 3, no branch applies and the commit changes nothing.
        v = userVersion(db);
        if (v == 0) {
          for (const char* s : kCreate) sql::exec(db, s);
          setUserVersion(db, kSchemaVersion);
        } else if (v < kSchemaVersion) {
          // Older schemas need nothing changed.
          setUserVersion(db, kSchemaVersion);
        } else if (v > kSchemaVersion) {
          P::warning(QStringLiteral("database has newer schema version %1, opened as is").arg(v));
        }
        sql::exec(db, "COMMIT");
      } catch (...) {
        // Called directly rather than through exec(), so a failing rollback cannot replace the
        // original error.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  db_ = db;
  openPath_ = path;
}

}  // namespace sql
