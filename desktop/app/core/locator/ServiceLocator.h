// Long-lived controllers of the client, found by type from any screen.
// A controller with onInit() has it called when it is registered (or made,
// when registered lazily); onClose() is called when it is removed.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <vector>

class ServiceLocator {
 public:
  static ServiceLocator& instance();

  // Registers obj under T, replacing nothing: a second put of T is refused.
  template <class T>
  T& put(std::unique_ptr<T> obj, bool permanent = false) {
    const std::type_index id(typeid(T));
    if (entries_.count(id)) throw std::logic_error(std::string("already registered: ") + typeid(T).name());
    T* raw = obj.get();
    Entry e;
    e.permanent = permanent;
    e.scope = scope_;
    e.holder = std::shared_ptr<void>(obj.release(), [](void* p) { closeAndDelete(static_cast<T*>(p)); });
    entries_.emplace(id, std::move(e));
    order_.push_back(id);
    init(raw);
    return *raw;
  }

  // Registers a factory; the controller is made on the first find().
  template <class T>
  void lazyPut(std::function<std::unique_ptr<T>()> factory, bool permanent = false) {
    const std::type_index id(typeid(T));
    if (entries_.count(id)) return;
    Entry e;
    e.permanent = permanent;
    e.scope = scope_;
    e.factory = [factory = std::move(factory)]() -> std::shared_ptr<void> {
      std::unique_ptr<T> obj = factory();
      T* raw = obj.get();
      std::shared_ptr<void> h(obj.release(), [](void* p) { closeAndDelete(static_cast<T*>(p)); });
      init(raw);
      return h;
    };
    entries_.emplace(id, std::move(e));
    order_.push_back(id);
  }

  template <class T>
  bool isRegistered() const {
    return entries_.count(std::type_index(typeid(T))) > 0;
  }

  // The controller, or nullptr when none is registered.
  template <class T>
  T* find() {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    if (!it->second.holder && it->second.factory) it->second.holder = it->second.factory();
    return static_cast<T*>(it->second.holder.get());
  }

  // Like find(), but a missing controller is an error.
  template <class T>
  T& get() {
    if (T* p = find<T>()) return *p;
    throw std::logic_error(std::string("not registered: ") + typeid(T).name());
  }

  // Removes T unless it was registered permanently (or force is set).
  template <class T>
  bool remove(bool force = false) {
    return removeId(std::type_index(typeid(T)), force);
  }

  // Removes everything, newest first (process end, tests).
  void reset();

  // Route lifetimes: what is registered while a scope is current belongs to
  // it, and closeScope removes it again (newest first), permanent ones aside.
  // A controller already registered by another route keeps its owner.
  int openScope() { return ++lastScope_; }
  int currentScope() const { return scope_; }
  void setCurrentScope(int scope) { scope_ = scope; }
  void closeScope(int scope);

 private:
  struct Entry {
    bool permanent = false;
    int scope = 0;
    std::shared_ptr<void> holder;
    std::function<std::shared_ptr<void>()> factory;
  };

  template <class T>
  static void init(T* p) {
    if constexpr (requires(T& t) { t.onInit(); }) p->onInit();
  }
  template <class T>
  static void closeAndDelete(T* p) {
    if constexpr (requires(T& t) { t.onClose(); }) p->onClose();
    // A controller with flows still running (async::FlowKeeper) goes after the last of them.
    if constexpr (requires(T& t) { t.flowKeeper().retire([] {}); }) {
      if (p->flowKeeper().retire([p] { delete p; })) return;
    }
    delete p;
  }

  bool removeId(std::type_index id, bool force);

  std::unordered_map<std::type_index, Entry> entries_;
  std::vector<std::type_index> order_;
  int scope_ = 0;
  int lastScope_ = 0;
};

// Runs a route's binding with its scope current.
class ScopeGuard {
 public:
  ScopeGuard(ServiceLocator& loc, int scope) : loc_(loc), saved_(loc.currentScope()) {
    loc.setCurrentScope(scope);
  }
  ~ScopeGuard() { loc_.setCurrentScope(saved_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  ServiceLocator& loc_;
  int saved_;
};

// The short form screens use: Get::find<HomeController>().
namespace Get {
template <class T>
T* find() {
  return ServiceLocator::instance().find<T>();
}
template <class T>
T& put(std::unique_ptr<T> obj, bool permanent = false) {
  return ServiceLocator::instance().put(std::move(obj), permanent);
}
template <class T>
void lazyPut(std::function<std::unique_ptr<T>()> f, bool permanent = false) {
  ServiceLocator::instance().lazyPut<T>(std::move(f), permanent);
}
template <class T>
bool isRegistered() {
  return ServiceLocator::instance().isRegistered<T>();
}
}  // namespace Get
