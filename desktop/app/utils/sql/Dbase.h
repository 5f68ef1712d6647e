// The client's local SQLite database "brimo_3.db" (schema version 3) in the
// folder "databases" of the application support folder. One connection per
// path, opened on first use and handed out on every later access. Meant for
// the UI thread; the connection itself is serialised by SQLite.
#pragma once

#include <QString>
#include <stdexcept>

#include "app/utils/encrtpt/Dbenc.h"

struct sqlite3;

namespace sql {

class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kSchemaVersion = 3;

// Statements without results (BEGIN, COMMIT, DDL); throws SqlError with
// SQLite's message.
void exec(sqlite3* db, const char* sqlText);

class Dbase {
 public:
  static Dbase& instance();

  // The open database; opens (and on first creation builds) it when needed.
  // Throws SqlError.
  sqlite3* db();
  // exec() on the open database.
  void exec(const char* sqlText) { sql::exec(db(), sqlText); }

  // Before the first db(): the application support folder (default:
  // platform::appDataDir()) and the device id the row
  // cipher keys on (default: the application's device id).
  void setAppSupportDir(const QString& dir);
  void setDeviceIdSource(encrtpt::Dbenc::DeviceIdSource source);

  QString databasePath() const;
  // A new cipher for each operation; the key is derived on every call.
  encrtpt::Dbenc cipher() const;
  void close();

  ~Dbase();

 private:
  Dbase();
  void initDB();

  QString appSupportDir_;
  QString openPath_;
  sqlite3* db_ = nullptr;
  encrtpt::Dbenc::DeviceIdSource deviceId_;
};

}  // namespace sql
