/*
 * Hands conversion between JSON and QVariant to the shared row helpers.
 */
#include "app/global/controller/JsonRead.h"

#include "app/utils/sql/Rows.h"

namespace ctl {
QVariant toVariant(const Json& v) { return sql::jsonToVariant(v); }
Json fromVariant(const QVariant& v) { return sql::variantToJson(v); }
}  // namespace ctl
