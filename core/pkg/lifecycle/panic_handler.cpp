#include "pkg/lifecycle/panic_handler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "pkg/elog/elog.h"

namespace utils {
namespace {

// "module(mangled+0x1f) [0x...]" -> "module(demangled+0x1f) [0x...]"
std::string demangleFrame(const char* frame) {
  std::string s = frame;
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> names(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip + 1; i < n; ++i) {
    out += names ? demangleFrame(names.get()[i]) : std::string("?");
    out += '\n';
  }
  if (out.empty()) out = "(no stack available)\n";
  return out;
}

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(CurrentStack(1)) {}

void PanicHandler() noexcept {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  try {
    std::string text, stack;
    try {
      std::rethrow_exception(ep);
    } catch (const Panic& p) {
      text = p.what();
      stack = p.Stack();
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const char* s) {
      text = s ? s : "";
    } catch (const std::string& s) {
      text = s;
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      text = t ? std::string("exception of type ") + t->name() : "unknown exception";
    }
    // Where the failure did not record its own stack, the guard's frames
    // still show which thread body failed.
    if (stack.empty()) stack = CurrentStack(1);
    elog::Error("Panic Exception:", text);
    // One line per frame: the logger keeps every message on one line.
    for (size_t at = 0; at < stack.size();) {
      size_t nl = stack.find('\n', at);
      if (nl == std::string::npos) nl = stack.size();
      if (nl > at) elog::Error{stack.substr(at, nl - at)};
      at = nl + 1;
    }
  } catch (...) {
    // The guard itself must never throw (out of memory while logging).
  }
}

}  // namespace utils
