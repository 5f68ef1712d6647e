// Row types of the local database and their operations. The JSON value of
// every sys, nodes, rules and dns row is stored through the row-value cipher;
// the other columns are clear. Every statement is parameterised.
//
// Failures (SQL, or a single value that no longer decrypts) throw SqlError /
// RowError. The list readers skip an unreadable row with a log line instead,
// so one stale row cannot hide the others.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sql {

using Json = nlohmann::ordered_json;

// A stored value that cannot be decrypted or parsed as the expected JSON.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sys {
  QString name;
  Json value;  // the caller states the type it expects

  QString toString() const;

  // First row of that name, or nullopt.
  static std::optional<Sys> find(const QString& name);
  // Writes nothing when the value is the empty text.
  static void insert(const Sys& row);
  static void update(const Sys& row);
  static void remove(const QString& name);
  // Row "areaList" := list; answers "ok".
  static QString setList(const Json& list);
  // Whether a row of that name exists, readable or not (writers use this so
  // that a stale row is overwritten rather than blocking every write).
  static bool exists(const QString& name);
};

struct Nodes {
  qint64 id = 0;
  QString name;
  Json value;  // a node record (map)
  QString sid;
  QString uuid;  // never stored

  // The value is left out: node records carry server credentials.
  QString toString() const;

  // Rows with id > 0 in the database's order; nullopt when there is none.
  static std::optional<std::vector<Nodes>> list();
  // Answers the id the database assigned.
  static qint64 insert(const Nodes& row);
  static void update(const Nodes& row);
  static void remove(qint64 id);
};

struct Rules {
  qint64 id = 0;
  QString name;
  Json value;  // a rule record (map)

  QString toString() const;

  static std::optional<std::vector<Rules>> list();
  static qint64 insert(const Rules& row);
  static void update(const Rules& row);
  static void remove(qint64 id);
};

struct Dns {
  qint64 id = 0;
  QString name;
  QString uuid;  // read back as the empty text
  Json value;    // a DNS record (map)

  QString toString() const;

  static std::optional<Dns> find(qint64 id);
  // Rows with id > 0 (imported entries may sit at high ids); nullopt when there is none.
  static std::optional<std::vector<Dns>> list();
  static qint64 insert(const Dns& row);
  static void update(const Dns& row);
  static void remove(qint64 id);
};

struct Enser {
  qint64 id = 0;
  QString name;
  QString code;

  QString toString() const;

  // Code texts of rows with id > 0; the empty list when there is none.
  static QStringList list();
};

// Row values for Qt callers (QML models): maps become QVariantMap (member
// order is lost there), lists QVariantList, integers qint64.
QVariant jsonToVariant(const Json& v);
Json variantToJson(const QVariant& v);

// Typed access to two sys rows.
class SqlCache {
 public:
  static QString setSelectedVpn(const Json& map);
  static std::optional<Json> getSelectedVpn();
  static Json getArealist();
};

}  // namespace sql
