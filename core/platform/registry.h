// The registry face of the host (HKEY_LOCAL_MACHINE only). Functions return
// Windows result codes; every open key must be closed (tests count them).
// Fault targets: "RegOpenKeyEx", "RegEnumKeyEx", "RegQueryValueEx", "RegSetValueEx".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reg {

inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

struct Key {
  std::string path;
  uint32_t access = 0;
  bool open = false;
};

uint32_t OpenKey(std::string_view path, uint32_t access, Key* out);         // 2 when absent, 5 when denied
uint32_t EnumSubKeyNames(const Key& key, std::vector<std::string>* names);  // registry order
uint32_t QueryString(const Key& key, std::string_view name, std::string* value);  // 2 absent; 13 wrong type
uint32_t QueryDword(const Key& key, std::string_view name, uint32_t* value);
uint32_t SetDword(const Key& key, std::string_view name, uint32_t value);  // 5 without write access
uint32_t SetString(const Key& key, std::string_view name, std::string_view value);
void CloseKey(Key* key);
int OpenKeys();  // keys opened and not yet closed

}  // namespace platform::reg
