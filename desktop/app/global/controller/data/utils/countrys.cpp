#include "app/global/controller/data/utils/countrys.h"

namespace ctl {

namespace {
// The names also carry Simplified Chinese ("cn"), which the zh_CN display reads first.
Json entry(const char* code, const char* icon, const char* tw, const char* us, const char* ru,
           const char* cn) {
  return Json{{"code", code},  {"icon", icon},
              {"iconUrl", ""}, {"name", {{"tw", tw}, {"us", us}, {"ru", ru}, {"cn", cn}}},
              {"type", 1},     {"state", 2}};
}
}  // namespace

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
               "Авто (без правил)", "自动匹配最快网络(不含自定义)");
}

Json randomEntry() { return entry("rand", "rand.webp", "隨機", "Random", "Случайно", "随机"); }

const Json& countryTable() {
  static const Json t = Json::array({
      entry("ar", "ar.webp", "阿根廷", "Argentina", "Аргентина", "阿根廷"),
      entry("au", "au.png", "澳洲", "Australia", "Австралия", "澳大利亚"),
      entry("br", "br.png", "巴西", "Brazil", "Бразилия", "巴西"),
      entry("ca", "ca.webp", "加拿大", "Canada", "Канада", "加拿大"),
      entry("ch", "ch.webp", "瑞士", "Switzerland", "Швейцария", "瑞士"),
      entry("in", "in.webp", "印度", "India", "Индия", "印度"),
      entry("de", "de.webp", "德國", "Germany", "Германия", "德国"),
      entry("fr", "fr.webp", "法國", "France", "Франция", "法国"),
      entry("kr", "kr.webp", "韓國", "South Korea", "Южная Корея", "韩国"),
      entry("cn", "cn.png", "中國", "China", "Китай", "中国"),
      entry("hk", "hk.png", "香港", "Hong Kong", "Гонконг", "香港"),
      entry("id", "id.webp", "印尼", "Indonesia", "Индонезия", "印度尼西亚"),
      entry("it", "it.png", "義大利", "Italy", "Италия", "意大利"),
      entry("jp", "jp.webp", "日本", "Japan", "Япония", "日本"),
      entry("mx", "mx.webp", "墨西哥", "Mexico", "Мексика", "墨西哥"),
      entry("my", "my.webp", "馬來西亞", "Malaysia", "Малайзия", "马来西亚"),
      entry("ng", "ng.webp", "尼日利亞", "Nigeria", "Нигерия", "尼日利亚"),
      entry("nl", "nl.webp", "荷蘭", "Netherlands", "Нидерланды", "荷兰"),
      entry("no", "no.webp", "挪威", "Norway", "Норвегия", "挪威"),
      entry("ph", "ph.webp", "菲律賓", "Philippines", "Филиппины", "菲律宾"),
      entry("pl", "pl.webp", "波蘭", "Poland", "Польша", "波兰"),
      entry("ru", "ru.webp", "俄羅斯", "Russia", "Россия", "俄罗斯"),
      entry("se", "se.webp", "瑞典", "Sweden", "Швеция", "瑞典"),
      entry("sg", "sg.webp", "新加坡", "Singapore", "Сингапур", "新加坡"),
      entry("th", "th.png", "泰國", "Thailand", "Таиланд", "泰国"),
      entry("tr", "tr.webp", "土耳其", "Turkey", "Турция", "土耳其"),
      entry("tw", "tw.webp", "台灣", "Taiwan", "Тайвань", "台湾"),
      entry("gb", "gb.webp", "英國", "United Kingdom", "Великобритания", "英国"),
      entry("us", "us.webp", "美國", "United States", "США", "美国"),
      entry("vn", "vn.webp", "越南", "Vietnam", "Вьетнам", "越南"),
  });
  return t;
}

}  // namespace ctl
