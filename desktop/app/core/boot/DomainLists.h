// The API domain lists stored in the server configuration, cleaned up.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

QString normalizeApiDomain(const QString& text);
QStringList sanitizeApiDomainList(const QJsonValue& value);
QStringList sanitizeUrlList(const QJsonValue& value);
// Applies the stored configuration's lists to Conf; bad input leaves them as they were.
void applyStoredDomainLists(const QString& ddConfJson);
