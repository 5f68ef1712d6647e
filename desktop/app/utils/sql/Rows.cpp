/*
 * Turns rows of the local database into structs and back. Each operation prepares a Stmt on the
 * shared connection, which opens the database if necessary, binds its values in order and steps
 * through the result. On the way in, JSON values are dumped to text and encrypted; on the way out
 * they are decrypted, parsed and, for nodes, rules and dns, checked to be maps. Lists go through
 * readList, which survives a bad row, while single lookups pass the error to the caller. The Qt
 * conversions at the end work on plain values and do not touch the database.
 */
#include "app/utils/sql/Rows.h"

#include "app/utils/text/JsonText.h"

#include <sqlite3.h>

#include "platform/base/Cipher.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"

namespace sql {
namespace {

// One prepared statement; binds by position, steps, finalises on scope exit.
class Stmt {
 public:
  explicit Stmt(const char* text) : db_(Dbase::instance().db()) {
    // When prepare fails the constructor throws and the destructor does not run; SQLite has left
    // st_ null then, so there is nothing to finalise.
    if (sqlite3_prepare_v2(db_, text, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(const QString& v) {
    QByteArray u = v.toUtf8();
    // Positions start at 1 and n_ grows with each call, so the bind calls must follow the order of
    // the question marks. SQLITE_TRANSIENT makes SQLite copy the bytes, since u is gone when bind
    // returns.
    if (sqlite3_bind_text(st_, ++n_, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      fail();
    return *this;
  }
  Stmt& bind(qint64 v) {
    if (sqlite3_bind_int64(st_, ++n_, v) != SQLITE_OK) fail();
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    // Anything but a row or the regular end is an error, including a lock that outlasted the busy
    // timeout.
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  void run() { step(); }
  qint64 int64(int col) const { return sqlite3_column_int64(st_, col); }
  QString text(int col) const {
    // The text is fetched first so that sqlite3_column_bytes then measures its UTF-8 form. An SQL
    // NULL becomes a null QString.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st_, col)) : QString();
  }
  // SQLite keeps this number per connection, not per statement, so it must be read before another
  // insert runs on the same connection.
  qint64 lastId() const { return sqlite3_last_insert_rowid(db_); }

 private:
  [[noreturn]] void fail() { throw SqlError(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
};

QString encryptValue(const Json& value) {
  // Invalid UTF-8 inside a string is replaced while dumping; the default handler would throw and
  // the row could not be written.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Dbase::instance().cipher().encrypt(QString::fromStdString(text));
}

Json decryptValue(const QString& stored) {
  QString plain;
  try {
    plain = Dbase::instance().cipher().decrypt(stored);
  } catch (const encrtpt::CipherError& e) {
    // Cipher errors become RowError, the one type readList catches. A wrong key and damaged text
    // therefore cost a list one row, whereas an SqlError still ends the whole read.
    throw RowError(std::string("stored value unreadable: ") + e.what());
  }
  Json v = ::text::parseJson<Json>(plain.toStdString());
  if (v.is_discarded()) throw RowError("stored value is not JSON");
  return v;
}

Json decryptMap(const QString& stored) {
  Json v = decryptValue(stored);
  if (!v.is_object()) throw RowError("stored value is not a map");
  return v;
}

QString dumpForLog(const Json& v) {
  return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Reads rows; an unreadable one is logged and left out.
template <class Row, class Make>
std::optional<std::vector<Row>> readList(const char* table, const char* sqlText, Make make) {
  // The query must select the id as column 0, because the log line for a skipped row reads it from
  // there.
  Stmt st(sqlText);
  std::vector<Row> rows;
  bool any = false;
  while (st.step()) {
    any = true;
    try {
      rows.push_back(make(st));
    } catch (const RowError& e) {
      P::warning(QStringLiteral("skipping unreadable %1 row id=%2: %3")
                     .arg(QLatin1String(table))
                     .arg(st.int64(0))
                     .arg(QString::fromUtf8(e.what())));
    }
  }
  // Tells an empty table from an unreadable one: no rows give nullopt, while three rows that all
  // fail to decrypt give an empty vector.
  if (!any) return std::nullopt;
  return rows;
}

}  // namespace

// ---- Sys

QString Sys::toString() const { return "Sys{ name: " + name + ",value: " + dumpForLog(value) + "}"; }

std::optional<Sys> Sys::find(const QString& name) {
  Stmt st("SELECT name,value FROM sys WHERE name=?");
  st.bind(name);
  // A missing row gives nullopt, but a row that does not decrypt throws RowError from the next
  // line. exists() reads no value and so cannot fail that way.
  if (!st.step()) return std::nullopt;
  return Sys{st.text(0), decryptValue(st.text(1))};
}

bool Sys::exists(const QString& name) {
  Stmt st("SELECT 1 FROM sys WHERE name=? LIMIT 1");
  st.bind(name);
  return st.step();
}

void Sys::insert(const Sys& row) {
  // Only the string "" is dropped here; null, an empty list and an empty map are written.
  if (row.value.is_string() && row.value.get_ref<const std::string&>().empty()) return;
  // The sys table has no unique column, so nothing is replaced and a second insert of the same
  // name adds a second row. Go through upsert to keep one row per name.
  Stmt st("INSERT OR REPLACE INTO sys(name,value) VALUES(?,?)");
  st.bind(row.name).bind(encryptValue(row.value)).run();
}

void Sys::update(const Sys& row) {
  // Changes every row of that name, and silently none when the name is absent.
  Stmt st("UPDATE sys SET name=?,value=? WHERE name=?");
  st.bind(row.name).bind(encryptValue(row.value)).bind(row.name).run();
}

void Sys::remove(const QString& name) {
  Stmt st("DELETE FROM sys WHERE name=?");
  st.bind(name).run();
}

namespace {
void upsert(const Sys& row) {
  if (Sys::exists(row.name))
    Sys::update(row);
  else
    Sys::insert(row);
}
}  // namespace

QString Sys::setList(const Json& list) {
  // The caller does not wait for this write; a failure is only logged.
  try {
    // upsert can throw from SQLite as well as from the cipher. Whatever derives from
    // std::exception ends here, so "ok" does not prove that the row was written.
    upsert(Sys{"areaList", list});
  } catch (const std::exception& e) {
    P::error(QStringLiteral("writing areaList failed: ") + QString::fromUtf8(e.what()));
  }
  return "ok";
}

// ---- Nodes

QString Nodes::toString() const {
  return "Nodes{id: " + QString::number(id) + ",name: " + name + ",value: <hidden>,sid: " + sid + "}";
}

std::optional<std::vector<Nodes>> Nodes::list() {
  return readList<Nodes>("nodes", "SELECT id,name,sid,value FROM nodes WHERE id>0", [](Stmt& st) {
    // The columns come as id, name, sid, value but the struct wants value before sid, hence
    // text(3) ahead of text(2). Changing the SELECT means changing these numbers too.
    return Nodes{st.int64(0), st.text(1), decryptMap(st.text(3)), st.text(2), QString()};
  });
}

qint64 Nodes::insert(const Nodes& row) {
  // row.id is not bound, so SQLite picks a new id and lastId() reports it. The uuid column is not
  // named and stays NULL.
  Stmt st("INSERT OR REPLACE INTO nodes(name,value,sid) VALUES(?,?,?)");
  st.bind(row.name).bind(encryptValue(row.value)).bind(row.sid).run();
  return st.lastId();
}

void Nodes::update(const Nodes& row) {
  Stmt st("UPDATE nodes SET name=?,value=?,sid=? WHERE id=?");
  st.bind(row.name).bind(encryptValue(row.value)).bind(row.sid).bind(row.id).run();
}

void Nodes::remove(qint64 id) {
  Stmt st("DELETE FROM nodes WHERE id=?");
  st.bind(id).run();
}

// ---- Rules

QString Rules::toString() const {
  return "Rules{id: " + QString::number(id) + ",name: " + name + ",value: " + dumpForLog(value) + "}";
}

std::optional<std::vector<Rules>> Rules::list() {
  return readList<Rules>("rules", "SELECT id,name,value FROM rules WHERE id>0", [](Stmt& st) {
    return Rules{st.int64(0), st.text(1), decryptMap(st.text(2))};
  });
}

qint64 Rules::insert(const Rules& row) {
  Stmt st("INSERT OR REPLACE INTO rules(name,value) VALUES(?,?)");
  st.bind(row.name).bind(encryptValue(row.value)).run();
  return st.lastId();
}

void Rules::update(const Rules& row) {
  // The first and the last placeholder both take row.id, so the key keeps its value. An unknown id
  // matches no row and is no error.
  Stmt st("UPDATE rules SET id=?,name=?,value=? WHERE id=?");
  st.bind(row.id).bind(row.name).bind(encryptValue(row.value)).bind(row.id).run();
}

void Rules::remove(qint64 id) {
  Stmt st("DELETE FROM rules WHERE id=?");
  st.bind(id).run();
}

// ---- Dns

QString Dns::toString() const {
  return "Dns{id: " + QString::number(id) + ",name: " + name + ",uuid: " + uuid +
         ",value: " + dumpForLog(value) + "}";
}

std::optional<Dns> Dns::find(qint64 id) {
  Stmt st("SELECT id,name,value FROM dns WHERE id=?");
  st.bind(id);
  if (!st.step()) return std::nullopt;
  // The stored uuid is not selected and the field stays empty. Writing such a struct back with
  // update() would therefore blank the uuid column.
  return Dns{st.int64(0), st.text(1), QString(), decryptMap(st.text(2))};
}

std::optional<std::vector<Dns>> Dns::list() {
  return readList<Dns>("dns", "SELECT id,name,value FROM dns WHERE id>0", [](Stmt& st) {
    return Dns{st.int64(0), st.text(1), QString(), decryptMap(st.text(2))};
  });
}

qint64 Dns::insert(const Dns& row) {
  Stmt st("INSERT OR REPLACE INTO dns(name,uuid,value) VALUES(?,?,?)");
  st.bind(row.name).bind(row.uuid).bind(encryptValue(row.value)).run();
  return st.lastId();
}

void Dns::update(const Dns& row) {
  Stmt st("UPDATE dns SET id=?,name=?,uuid=?,value=? WHERE id=?");
  st.bind(row.id).bind(row.name).bind(row.uuid).bind(encryptValue(row.value)).bind(row.id).run();
}

void Dns::remove(qint64 id) {
  Stmt st("DELETE FROM dns WHERE id=?");
  st.bind(id).run();
}

// ---- Enser

QString Enser::toString() const {
  return "Enser{id: " + QString::number(id) + ",name: " + name + ",code: " + code + "}";
}

QStringList Enser::list() {
  // Codes are stored clear, so no cipher is involved and no row can be skipped. A NULL code still
  // adds an entry, which compares equal to "".
  Stmt st("SELECT code FROM ensers WHERE id>0");
  QStringList codes;
  while (st.step()) codes << st.text(0);
  return codes;
}

// ---- Qt values

QVariant jsonToVariant(const Json& v) {
  switch (v.type()) {
    // A typed null rather than an invalid QVariant, so that a null inside a list or map remains a
    // value; variantToJson turns both into JSON null.
    case Json::value_t::null: return QVariant::fromValue(nullptr);
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(v.get<qint64>());
    // The parser marks non-negative integers as unsigned, so a parsed 1 arrives here as quint64
    // and -1 takes the case above. Neither passes through double, which keeps large numbers exact.
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(v.get<quint64>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return QString::fromStdString(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      QVariantList l;
      for (const Json& e : v) l << jsonToVariant(e);
      return l;
    }
    case Json::value_t::object: {
      QVariantMap m;
      for (auto it = v.begin(); it != v.end(); ++it)
        m.insert(QString::fromStdString(it.key()), jsonToVariant(it.value()));
      return m;
    }
    default: return {};
  }
}

Json variantToJson(const QVariant& v) {
  // Integer types of each width are widened to 64 bits, signed and unsigned apart, so no value is
  // cut off.
  switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return nullptr;
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar: return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: return v.toULongLong();
    case QMetaType::Float:
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json a = Json::array();
      // toList() also converts a QStringList, so both types share this loop.
      for (const QVariant& e : v.toList()) a.push_back(variantToJson(e));
      return a;
    }
    case QMetaType::QVariantMap: {
      Json o = Json::object();
      // toMap() returns by value. The local copy makes begin() and end() belong to the same
      // container.
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = variantToJson(it.value());
      return o;
    }
    case QMetaType::QVariantHash: {
      Json o = Json::object();
      const QVariantHash m = v.toHash();
      // A QVariantHash has no fixed order, so the members of the result may come in a different
      // order from run to run.
      for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = variantToJson(it.value());
      return o;
    }
    default:
      // Anything else a model may hold (QJsonValue, QUrl, ...) as its text.
      if (v.canConvert<QString>()) return v.toString().toStdString();
      return nullptr;
  }
}

// ---- SqlCache

QString SqlCache::setSelectedVpn(const Json& map) {
  // Unlike setList, a failed write throws to the caller here.
  upsert(Sys{"selectedVpn", map});
  return "ok";
}

std::optional<Json> SqlCache::getSelectedVpn() {
  std::optional<Sys> row = Sys::find("selectedVpn");
  // A value of another type counts as no selection, but one that cannot be decrypted throws
  // RowError out of find().
  if (!row || !row->value.is_object()) return std::nullopt;
  return row->value;
}

Json SqlCache::getArealist() {
  std::optional<Sys> row = Sys::find("areaList");
  if (!row || !row->value.is_array()) return Json::array();
  return row->value;
}

}  // namespace sql
