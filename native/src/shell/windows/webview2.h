// The WebView2 SDK's header as mingw-w64 compiles it, and the little of WRL
// that the shell needs, which mingw-w64 does not have.
//
// WebView2.h names "EventToken.h"; Debian's mingw-w64 headers spell it
// "eventtoken.h", and the build puts a one-line EventToken.h that includes it
// first on the include path. `__uuidof` of the SDK's interfaces does not link
// here: the shell names each interface's IID constant itself. WRL's
// `Callback` becomes `make_handler`, and `ComPtr` becomes `Com`.
//
// Defining CINTERFACE before this header gives the C form of the interfaces
// (tables of named function pointers), as the runtime stand-in of the tests
// uses them; the helpers below are then left out.
#pragma once

#include <objbase.h>
#include <windows.h>

#include "WebView2.h"

#ifndef CINTERFACE

#include <atomic>
#include <functional>
#include <utility>

namespace kelvra::shell::webview2 {

// An owned reference to a COM object: released when it goes.
template <class Interface>
class Com {
 public:
  Com() = default;
  Com(const Com& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  Com(Com&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~Com() {
    if (pointer_ != nullptr) pointer_->Release();
  }

  // Takes a reference the caller already holds.
  [[nodiscard]] static Com adopt(Interface* pointer) {
    Com com;
    com.pointer_ = pointer;
    return com;
  }
  // Adds a reference of its own.
  [[nodiscard]] static Com share(Interface* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return adopt(pointer);
  }

  // Where a call that hands out a reference writes it; drops the old one.
  [[nodiscard]] Interface** put() {
    *this = Com();
    return &pointer_;
  }

  // The object as `Other`, or empty where it does not offer it.
  template <class Other>
  [[nodiscard]] Com<Other> query(const IID& iid) const {
    Com<Other> other;
    if (pointer_ != nullptr) {
      pointer_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    }
    return other;
  }

  [[nodiscard]] Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  Interface* pointer_ = nullptr;
};

template <class Interface, const IID& iid, class Invoke = decltype(&Interface::Invoke)>
class Handler;

// A COM object goes when its last reference is released, never by a delete
// through its interface, which therefore has no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A completion or event handler of the SDK (an interface with one `Invoke`)
// that calls a function.
template <class Interface, const IID& iid, class... Args>
class Handler<Interface, iid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, iid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

// A handler of `Interface` (whose IID is `iid`) around `function`, with one
// reference held by the result.
template <class Interface, const IID& iid, class Function>
[[nodiscard]] Com<Interface> make_handler(Function function) {
  using Made = Handler<Interface, iid>;
  return Com<Interface>::adopt(new Made(std::move(function)));
}

}  // namespace kelvra::shell::webview2

#endif  // CINTERFACE
