// The information centre's display rules: time texts, level colours, badge
// texts and the help list's categories, chips and search.
#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace notice {

using Json = nlohmann::ordered_json;

// "created_at": integer seconds since the epoch (0: none) or an ISO 8601
// text, shown in local time as "yyyy-MM-dd HH:mm"; anything else: "".
QString formatTime(const Json& createdAt);

// ARGB text of the level colour: 2 red, 1 orange, anything else blue.
QString levelColor(const Json& level);

// "" for 0 or less, the count up to 99, then "99+".
QString badgeText(int count);

// The nine help categories in chip order.
const QStringList& helpCategories();
// The category of an article: its "category" trimmed when it is one of the
// nine codes exactly, else "other".
QString categoryOf(const Json& article);
// Codes that at least one article has, in chip order (the All chip is not included).
QStringList helpChips(const Json& articles);
// The selected category while its chip is in the row, else "" (All).
QString effectiveCategory(const Json& articles, const QString& selected);
// The articles shown for a category ("" = any) and the raw search text.
Json filterHelp(const Json& articles, const QString& category, const QString& search);

// The banner strip: entries not acknowledged, and the index kept in range.
Json visibleBanners(const Json& banners);
int bannerIndex(int index, int count);

}  // namespace notice
