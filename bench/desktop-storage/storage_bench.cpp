// Prints how much slower reading the node list is with the row cipher than
// reading the same rows stored in clear, measured in the same run.
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using sql::Json;

namespace {

constexpr int kRows = 1000;
constexpr int kRounds = 15;

Json nodeRecord(int i) {
  return {{"name", "node-" + std::to_string(i)},
          {"type", 2},
          {"protocol", "socks5"},
          {"host", "127.0.0." + std::to_string(i % 250 + 1)},
          {"port", 1080 + i},
          {"user", "u" + std::to_string(i)},
          {"password", "p" + std::to_string(i * 7919)},
          {"link", "socks5://u:p@127.0.0.1:" + std::to_string(1080 + i) + "#node"}};
}

// The reference: the same rows and columns, value in clear, parsed the same way.
size_t readClear(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id,name,sid,value FROM nodes_clear WHERE id>0", -1, &st, nullptr);
  size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    QString name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    Json v = Json::parse(text.toStdString());
    n += v.is_object() && !name.isEmpty();
  }
  sqlite3_finalize(st);
  return n;
}

template <class F>
double medianMs(F f) {
  std::vector<double> t;
  for (int r = 0; r < kRounds; ++r) {
    QElapsedTimer timer;
    timer.start();
    if (f() != static_cast<size_t>(kRows)) std::fprintf(stderr, "row count mismatch\n");
    t.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  QTemporaryDir dir;
  sql::Dbase& base = sql::Dbase::instance();
  base.setAppSupportDir(dir.path());
  base.setDeviceIdSource([] { return QStringLiteral("3f1c2a7e-9b44-4d0e-8a51-6c2f0e9d7b13"); });
  sqlite3* db = base.db();
  sqlite3_exec(db, "CREATE TABLE nodes_clear(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,sid TEXT,value TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO nodes_clear(name,value,sid) VALUES(?,?,?)", -1, &ins, nullptr);
  for (int i = 0; i < kRows; ++i) {
    Json v = nodeRecord(i);
    sql::Nodes::insert(sql::Nodes{0, QString("node-%1").arg(i), v, "sub", {}});
    std::string name = "node-" + std::to_string(i), text = v.dump();
    sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, "sub", -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  double clear = medianMs([&] { return readClear(db); });
  double enc = medianMs([] { return sql::Nodes::list()->size(); });
  std::printf("desktop-storage: read %d node rows: clear %.3f ms, with row cipher %.3f ms, ratio %.2fx\n",
              kRows, clear, enc, clear > 0 ? enc / clear : 0.0);
  base.close();
  return 0;
}
