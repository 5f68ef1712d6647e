/*
 * Answers registry calls from the host model's state, with a possible injected fault code returned
 * before the model is consulted. An open Key carries just a path and an access mask, so reads and
 * writes look the path up again and see what the model holds at that moment. Callers open first
 * and close through the same Key object, which keeps the shared count of open keys right.
 */
#include "platform/registry.h"

#include <atomic>

#include "platform/host.h"
#include "platform/iphelper.h"

namespace platform::reg {

namespace {
std::atomic<int> gOpen{0};

// Takes a mutable state, which is why even pure queries run under Modify.
std::optional<uint32_t> Injected(HostState& s, std::string_view fn) {
  if (auto f = s.TakeFault(fn, false)) return f->code;
  return std::nullopt;
}
}  // namespace

uint32_t OpenKey(std::string_view path, uint32_t access, Key* out) {
  if (!out) return kErrorInvalidParameter;
  std::string p(path);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "RegOpenKeyEx")) return *c;
    const RegKey* k = s.Key(p);
    // A key exists when it is stored or when stored keys lie below it.
    if (!k && s.SubKeyNames(p).empty()) return kErrorFileNotFound;
    if (k && k->denied) return kErrorAccessDenied;
    *out = Key{k ? k->path : p, access, true};
    // Counted on success only, so a failed open leaves nothing to close.
    ++gOpen;
    return kNoError;
  });
}

uint32_t EnumSubKeyNames(const Key& key, std::vector<std::string>* names) {
  if (!key.open || !names) return 6;  // invalid handle
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "RegEnumKeyEx")) return *c;
    *names = s.SubKeyNames(key.path);
    return kNoError;
  });
}

namespace {

// Reads one value of the given type; read copies it out of the model.
template <class Read>
uint32_t QueryValue(const Key& key, std::string_view name, RegValue::Type type, Read read) {
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "RegQueryValueEx")) return *c;
    const RegKey* k = s.Key(key.path);
    // A key that was opened only because stored keys lie below it ends here: it can be enumerated
    // but has no values.
    if (!k) return kErrorFileNotFound;
    auto it = k->values.find(std::string(name));
    if (it == k->values.end()) return kErrorFileNotFound;
    // Checked before read runs, so a mismatch leaves the caller's value untouched.
    if (it->second.type != type) return 13;
    read(it->second);
    return kNoError;
  });
}

}  // namespace

uint32_t QueryString(const Key& key, std::string_view name, std::string* value) {
  if (!key.open || !value) return 6;
  return QueryValue(key, name, RegValue::kString, [&](const RegValue& v) { *value = v.str; });
}

uint32_t QueryDword(const Key& key, std::string_view name, uint32_t* value) {
  if (!key.open || !value) return 6;
  return QueryValue(key, name, RegValue::kDword, [&](const RegValue& v) { *value = v.dword; });
}

namespace {
uint32_t Set(const Key& key, std::string_view name, RegValue v) {
  if (!key.open) return 6;
  // All bits of kKeyWrite must be present: kKeyRead shares 0x20000 with it (0x20019 & 0x20006 =
  // 0x20000), so a test for any common bit would let read-only keys write.
  if ((key.access & kKeyWrite) != kKeyWrite && key.access != kKeyAllAccess) return kErrorAccessDenied;
  return Host::Get().Modify([&](HostState& s) -> uint32_t {
    if (auto c = Injected(s, "RegSetValueEx")) return *c;
    s.EnsureKey(key.path).values[std::string(name)] = v;
    return kNoError;
  });
}
}  // namespace

uint32_t SetDword(const Key& key, std::string_view name, uint32_t value) {
  return Set(key, name, RegValue{RegValue::kDword, "", value});
}

uint32_t SetString(const Key& key, std::string_view name, std::string_view value) {
  return Set(key, name, RegValue{RegValue::kString, std::string(value), 0});
}

void CloseKey(Key* key) {
  if (key && key->open) {
    // Clearing the flag makes a second close of the same Key a no-op, so the count drops once.
    key->open = false;
    --gOpen;
  }
}

int OpenKeys() { return gOpen.load(); }

}  // namespace platform::reg
