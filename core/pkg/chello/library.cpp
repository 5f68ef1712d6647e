#include "pkg/chello/library.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "pkg/settings/settings.h"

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
    [](unsigned key, uintptr_t value) { return pthread_setspecific(key, reinterpret_cast<const void*>(value)); },
};

}  // namespace

std::string LibraryPath() {
  std::string beside = settings::ProgramDir() + "/" + kFileName;
  if (access(beside.c_str(), R_OK) == 0) return beside;
#ifdef BRIMO_CHELLO_BUILD_PATH
  return BRIMO_CHELLO_BUILD_PATH;
#else
  return beside;
#endif
}

errs::Result<const chello_api*> Api() {
  static std::once_flag once;
  static const chello_api* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string path = LibraryPath();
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
