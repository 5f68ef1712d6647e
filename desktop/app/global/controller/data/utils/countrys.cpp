/*
 * Supplies the fixed data that works without a database or a service: two routing modes, two
 * "rand" entries and the countries. The shared tables are function-local statics, built on first
 * use and handed out by const reference, while the "rand" entries are made anew for each caller,
 * who may alter them. The "code" is what lists, selection and hidden codes are matched by, so
 * changing one breaks stored selections.
 */
#include "app/global/controller/data/utils/countrys.h"

namespace ctl {

namespace {
// Gives every built-in entry the same shape, with type 1 and state 2, while custom nodes carry
// type 2. The iconUrl is empty because the icon is named by "icon". nlohmann turns the inner list
// of pairs into an object, so name becomes {"tw": …, "us": …, "ru": …}.
Json entry(const char* code, const char* icon, const char* tw, const char* us, const char* ru) {
  return Json{{"code", code}, {"icon", icon}, {"iconUrl", ""}, {"name", {{"tw", tw}, {"us", us}, {"ru", ru}}},
              {"type", 1},    {"state", 2}};
}
}  // namespace

// Type 1 marks the built-in modes; custom rules get type 2. The values 9999 and 9998 are also
// tested in getAgreementStr, so they must change together.
const Json& gRoute() {
  static const Json r = Json::array({{{"name", "轉發所有流量"},
                                      {"type", 1},
                                      {"value", 9999},
                                      {"def", 9999},
                                      {"content", "轉發所有網絡流量,改變IP和DNS,安全性極強."},
                                      {"rule", Json::array()}},
                                     {{"name", "智能分流極速訪問"},
                                      {"type", 1},
                                      {"value", 9998},
                                      {"def", 9998},
                                      {"content", "智能分流,訪問本地網絡速度更快."},
                                      {"rule", Json::array()}}});
  return r;
}

Json autoEntry() {
  return entry("rand", "rand.webp", "自動匹配最快網絡(不含自訂)", "Automatic (excluding custom)",
               "Авто (без правил)");
}

// Shares its code with autoEntry and differs only in name, so a lookup by code cannot tell the two
// apart.
Json randomEntry() { return entry("rand", "rand.webp", "隨機", "Random", "Случайно"); }

// Order matters, since getVpnList shows the entries as they stand here. Codes must stay unique,
// because a lookup takes the first match.
const Json& countryTable() {
  static const Json t = Json::array({
      entry("ar", "ar.webp", "阿根廷", "Argentina", "Аргентина"),
      entry("au", "au.png", "澳洲", "Australia", "Австралия"),
      entry("br", "br.png", "巴西", "Brazil", "Бразилия"),
      entry("ca", "ca.webp", "加拿大", "Canada", "Канада"),
      entry("ch", "ch.webp", "瑞士", "Switzerland", "Швейцария"),
      entry("in", "in.webp", "印度", "India", "Индия"),
      entry("de", "de.webp", "德國", "Germany", "Германия"),
      entry("fr", "fr.webp", "法國", "France", "Франция"),
      entry("kr", "kr.webp", "韓國", "South Korea", "Южная Корея"),
      entry("cn", "cn.png", "中國", "China", "Китай"),
      entry("hk", "hk.png", "香港", "Hong Kong", "Гонконг"),
      entry("id", "id.webp", "印尼", "Indonesia", "Индонезия"),
      entry("it", "it.png", "義大利", "Italy", "Италия"),
      entry("jp", "jp.webp", "日本", "Japan", "Япония"),
      entry("mx", "mx.webp", "墨西哥", "Mexico", "Мексика"),
      entry("my", "my.webp", "馬來西亞", "Malaysia", "Малайзия"),
      entry("ng", "ng.webp", "尼日利亞", "Nigeria", "Нигерия"),
      entry("nl", "nl.webp", "荷蘭", "Netherlands", "Нидерланды"),
      entry("no", "no.webp", "挪威", "Norway", "Норвегия"),
      entry("ph", "ph.webp", "菲律賓", "Philippines", "Филиппины"),
      entry("pl", "pl.webp", "波蘭", "Poland", "Польша"),
      entry("ru", "ru.webp", "俄羅斯", "Russia", "Россия"),
      entry("se", "se.webp", "瑞典", "Sweden", "Швеция"),
      entry("sg", "sg.webp", "新加坡", "Singapore", "Сингапур"),
      entry("th", "th.png", "泰國", "Thailand", "Таиланд"),
      entry("tr", "tr.webp", "土耳其", "Turkey", "Турция"),
      entry("tw", "tw.webp", "台灣", "Taiwan", "Тайвань"),
      entry("gb", "gb.webp", "英國", "United Kingdom", "Великобритания"),
      entry("us", "us.webp", "美國", "United States", "США"),
      entry("vn", "vn.webp", "越南", "Vietnam", "Вьетнам"),
  });
  return t;
}

}  // namespace ctl
