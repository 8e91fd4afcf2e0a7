// The renderer's script values and contexts on the C++ side (the subset the page bridge uses).
#pragma once

#include <vector>

#include "include/capi/cef_v8_capi.h"
#include "include/cef_base.h"

typedef cef_v8_propertyattribute_t PropertyAttribute;
class CefV8Value;
typedef std::vector<CefRefPtr<CefV8Value>> CefV8ValueList;

class CefV8Handler : public virtual CefBaseRefCounted {
 public:
  // True when handled; a non-empty `exception` makes the call throw with that message.
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// Answers script's reads and writes on an object made with CefV8Value::CreateObject, so a value
// can be computed when it is asked for.
class CefV8Interceptor : public virtual CefBaseRefCounted {
 public:
  // True means the read was handled, with the result in `retval` or the text to throw in
  // `exception`; leaving both unset says there is no such property.
  virtual bool Get(const CefString& name, const CefRefPtr<CefV8Value> object, CefRefPtr<CefV8Value>& retval,
                   CefString& exception) = 0;
  // Integer keys come here: `o[3]` and `o["3"]` both arrive as index 3, while `o.width` goes to
  // the overload above as "width".
  virtual bool Get(int index, const CefRefPtr<CefV8Value> object, CefRefPtr<CefV8Value>& retval,
                   CefString& exception) = 0;
  virtual bool Set(const CefString& name, const CefRefPtr<CefV8Value> object, const CefRefPtr<CefV8Value> value,
                   CefString& exception) = 0;
  virtual bool Set(int index, const CefRefPtr<CefV8Value> object, const CefRefPtr<CefV8Value> value,
                   CefString& exception) = 0;
};

class CefV8Value : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateNull();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(int32_t value);
  static CefRefPtr<CefV8Value> CreateDouble(double value);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  // Objects, arrays, functions and promises belong to a script context, so one must be entered
  // when they are made; inside a handler's callback it already is.
  static CefRefPtr<CefV8Value> CreateObject(void* accessor, CefRefPtr<CefV8Interceptor> interceptor);
  static CefRefPtr<CefV8Value> CreateArray(int length);
  // The bytes are copied, so the caller may free or reuse `buffer` once this returns.
  static CefRefPtr<CefV8Value> CreateArrayBufferWithCopy(void* buffer, size_t length);
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);
  static CefRefPtr<CefV8Value> CreatePromise();

  virtual bool IsUndefined() = 0;
  virtual bool IsNull() = 0;
  virtual bool IsBool() = 0;
  virtual bool IsInt() = 0;
  virtual bool IsDouble() = 0;
  virtual bool IsString() = 0;
  // Also true for arrays, functions and promises, so code that tells the kinds apart must test for
  // those first.
  virtual bool IsObject() = 0;
  virtual bool IsArray() = 0;
  virtual bool IsArrayBuffer() = 0;
  virtual bool IsFunction() = 0;
  virtual bool IsPromise() = 0;
  virtual bool IsSame(CefRefPtr<CefV8Value> that) = 0;
  virtual bool GetBoolValue() = 0;
  virtual int32_t GetIntValue() = 0;
  virtual double GetDoubleValue() = 0;
  virtual CefString GetStringValue() = 0;
  virtual bool HasValue(const CefString& key) = 0;
  virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
  virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, PropertyAttribute attribute) = 0;
  virtual CefRefPtr<CefV8Value> GetValue(int index) = 0;
  virtual bool SetValue(int index, CefRefPtr<CefV8Value> value) = 0;
  virtual int GetArrayLength() = 0;
  virtual size_t GetArrayBufferByteLength() = 0;
  virtual void* GetArrayBufferData() = 0;
  virtual CefString GetFunctionName() = 0;
  // `object` becomes the function's `this`. The result is null when the call throws, which differs
  // from a value holding script's null or undefined.
  virtual CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) = 0;
  virtual bool ResolvePromise(CefRefPtr<CefV8Value> arg) = 0;
};

class CefV8Context : public virtual CefBaseRefCounted {
 public:
  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
  // Needed before making or using values outside a callback. Each successful Enter is paired with
  // one Exit, on early returns too, or the context stays current for later code.
  virtual bool Enter() = 0;
  virtual bool Exit() = 0;
};
