#include "pkg/chello/library.h"

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>

#include "base/settings.h"

namespace chello {

namespace {

constexpr const char* kFileName = "libbrimo_chello.so";

const chello_host kHost = {
    [](unsigned* key, void (*destructor)(void*)) {
      pthread_key_t k;
      int r = pthread_key_create(&k, destructor);
      *key = static_cast<unsigned>(k);
      return r;
    },
    [](unsigned key) { return pthread_key_delete(key); },
    [](unsigned key) { return pthread_getspecific(key); },
    [](unsigned key, uintptr_t value) {
      return pthread_setspecific(key, reinterpret_cast<const void*>(value));
    },
};

}  // namespace

errs::Result<std::string> LibraryPath() {
  // Never a path compiled in: the core runs with administrator rights, and a
  // build folder may be writable by anyone.
  std::string dir = settings::Get(settings::kChelloDir, "");
  if (dir.empty()) return settings::ProgramDir() + "/" + kFileName;
  if (dir[0] != '/')
    return errs::Error("browser tls library unavailable: " + std::string(settings::kChelloDir) +
                       " is not an absolute folder");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + kFileName;
}

errs::Result<const chello_api*> Api() {
  static std::once_flag once;
  static const chello_api* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    auto where = LibraryPath();
    if (!where) {
      failure = where.error().Text();
      return;
    }
    std::string path = *where;
    // A new namespace gets its own copy of BoringSSL, libc and libstdc++;
    // nothing of it is ever unloaded.
    void* h = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      failure = std::string("browser tls library unavailable: ") + (e ? e : path);
      return;
    }
    auto get = reinterpret_cast<const chello_api* (*)()>(dlsym(h, "chello_get_api"));
    const chello_api* a = get ? get() : nullptr;
    if (!a || a->abi != CHELLO_ABI) {
      failure = "browser tls library unavailable: " + path + " has another interface";
      return;
    }
    a->set_host(&kHost);
    api = a;
  });
  if (!api) return errs::Error(failure);
  return api;
}

}  // namespace chello
