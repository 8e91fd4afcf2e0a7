// Browser-runtime stand-in, C++ side (the static wrapper): counted objects, CefRefPtr and CefString.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "include/internal/cef_types.h"

class CefBaseRefCounted {
 public:
  virtual void AddRef() const = 0;
  virtual bool Release() const = 0;  // true when this released the last reference
  virtual bool HasOneRef() const = 0;
  virtual bool HasAtLeastOneRef() const = 0;

 protected:
  virtual ~CefBaseRefCounted() = default;
};

// Scoped objects are owned by the runtime and valid only during the call they are handed to.
class CefBaseScoped {
 public:
  virtual ~CefBaseScoped() = default;
};

class CefRefCount {
 public:
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
  bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

 private:
  mutable std::atomic<int> count_{0};
};

#define IMPLEMENT_REFCOUNTING(ClassName)                                   \
 public:                                                                   \
  void AddRef() const override { ref_count_.AddRef(); }                    \
  bool Release() const override {                                          \
    if (ref_count_.Release()) {                                            \
      delete static_cast<const ClassName*>(this);                          \
      return true;                                                         \
    }                                                                      \
    return false;                                                          \
  }                                                                        \
  bool HasOneRef() const override { return ref_count_.HasOneRef(); }       \
  bool HasAtLeastOneRef() const override { return ref_count_.HasAtLeastOneRef(); } \
                                                                           \
 private:                                                                  \
  CefRefCount ref_count_

template <typename T>
class CefRefPtr {
 public:
  CefRefPtr() = default;
  CefRefPtr(std::nullptr_t) {}
  CefRefPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.p_) {}
  template <typename U>
  CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
  CefRefPtr(CefRefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~CefRefPtr() {
    if (p_ != nullptr) p_->Release();
  }
  CefRefPtr& operator=(CefRefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const CefRefPtr& other) const { return p_ == other.p_; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  // Gives up the reference without releasing it.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <typename T>
using CefRawPtr = T*;

// A UTF-16 string. Built from a structure it is attached without copying, as CEF's is: it reads that
// structure while it lives and assignments write into it (the settings idiom
// `CefString(&settings.x) = value`), so the structure must outlive it. Copies own their text.
// Assigning to an attached structure and Clear call into the runtime library (cef_string_utf16_set,
// cef_string_utf16_clear), as the SDK's do, so neither works before the runtime is loaded.
class CefString {
 public:
  CefString() = default;
  CefString(const char16_t* text) : own_(text != nullptr ? text : u"") {}
  CefString(std::u16string text) : own_(std::move(text)) {}
  CefString(std::u16string_view text) : own_(text) {}
  CefString(const cef_string_t* attached) : attached_(const_cast<cef_string_t*>(attached)) {}
#if defined(_WIN32)
  // Wide text is UTF-16 on Windows, as the runtime's own strings are.
  CefString(const wchar_t* text) : CefString(reinterpret_cast<const char16_t*>(text)) {}
  CefString(const std::wstring& text) : own_(reinterpret_cast<const char16_t*>(text.data()), text.size()) {}
  CefString& operator=(const wchar_t* text) { return operator=(reinterpret_cast<const char16_t*>(text)); }
  CefString& operator=(const std::wstring& text) {
    return Assign(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  }
#endif
  CefString(const CefString& other) : own_(other.ToString16()) {}
  CefString& operator=(const CefString& other) { return Assign(other.ToString16()); }
  CefString& operator=(std::u16string_view text) { return Assign(text); }
  CefString& operator=(const char16_t* text) { return Assign(text != nullptr ? text : u""); }

  std::u16string ToString16() const {
    if (attached_ == nullptr) return own_;
    if (attached_->str == nullptr) return {};
    return std::u16string(attached_->str, attached_->length);
  }
  bool empty() const { return ToString16().empty(); }
  bool operator==(const CefString& other) const { return ToString16() == other.ToString16(); }

  // A non-owning view for handing to the runtime, valid while this string lives unchanged.
  const cef_string_t* GetStruct() const;

  // Frees what an attached structure owns (a settings record's destructor).
  static void Clear(cef_string_t* text);

 private:
  CefString& Assign(std::u16string_view text);

  std::u16string own_;
  cef_string_t* attached_ = nullptr;
  mutable cef_string_t view_{};
};

// The value types' C++ forms, zero-filled on construction (a record with a size field carries it).
class CefMouseEvent : public cef_mouse_event_t {
 public:
  CefMouseEvent() : cef_mouse_event_t{} {}
};
class CefKeyEvent : public cef_key_event_t {
 public:
  CefKeyEvent() : cef_key_event_t{} { size = sizeof(cef_key_event_t); }
};

class CefAcceleratedPaintInfo : public cef_accelerated_paint_info_t {
 public:
  CefAcceleratedPaintInfo() : cef_accelerated_paint_info_t{} { size = sizeof(cef_accelerated_paint_info_t); }
};

class CefRect : public cef_rect_t {
 public:
  CefRect() : cef_rect_t{} {}
  CefRect(const cef_rect_t& r) : cef_rect_t(r) {}
  CefRect(int x, int y, int width, int height) : cef_rect_t{x, y, width, height} {}
  void Set(int x, int y, int width, int height) { *this = CefRect(x, y, width, height); }
};
