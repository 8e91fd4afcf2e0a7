// Browser-runtime stand-in, renderer side: a small model of script values (undefined, null, booleans,
// numbers, strings, objects with attributes and an interceptor, arrays, ArrayBuffers, functions with
// native handlers, promises), script contexts with a native JSON and a recording console.warn,
// renderer frames that send process messages to the browser process, and the harness that plays the
// renderer's main thread: it makes and releases contexts through the application's render-process
// handler, delivers browser messages and calls page script members.
#include "include/capi/cef_app_capi.h"
#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_v8_capi.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hly/standin/cef.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::cef::renderer {

namespace {

// Script text is char16_t on every platform (the runtime's own strings).
std::u16string Utf8ToU16(std::string_view utf8) { return hly::ToU16(hly::Utf8ToUtf16(utf8)); }

enum class Kind { Undefined, Null, Bool, Int, Double, String, Object, Array, ArrayBuffer, Function, Promise };

struct Node;
using NodePtr = std::shared_ptr<Node>;
using Native = std::function<NodePtr(const NodePtr& receiver, const std::vector<NodePtr>& args, std::u16string& exception)>;

struct Property {
  NodePtr value;
  int attributes = 0;
};

struct Node {
  Kind kind = Kind::Undefined;
  bool b = false;
  std::int32_t i = 0;
  double d = 0;
  std::u16string s;
  std::vector<std::pair<std::u16string, Property>> props;  // insertion order
  std::vector<NodePtr> elements;
  std::vector<std::uint8_t> buffer;
  std::u16string functionName;
  cef_v8_handler_t* handler = nullptr;          // one reference
  cef_v8_interceptor_t* interceptor = nullptr;  // one reference
  Native native;
  int promiseState = 0;  // 0 pending, 1 resolved
  NodePtr promiseValue;
  ~Node() { Clear(); }
  void Clear() {
    if (cef_v8_handler_t* h = std::exchange(handler, nullptr)) h->base.release(&h->base);
    if (cef_v8_interceptor_t* i = std::exchange(interceptor, nullptr)) i->base.release(&i->base);
    props.clear();
    elements.clear();
    native = nullptr;
    promiseValue.reset();
  }
  Property* Find(const std::u16string& key) {
    for (auto& [name, property] : props) {
      if (name == key) return &property;
    }
    return nullptr;
  }
};

struct Sent {
  std::u16string frame;
  SentMessage message;
};

struct Context {
  std::u16string frame;
  NodePtr global;
  std::vector<std::u16string> warnings;
  int entered = 0;
  bool valid = true;
};

struct Executed {
  std::u16string frame;
  std::u16string code;
  std::u16string url;
  int startLine = 0;
};

struct State {
  std::mutex lock;
  std::vector<Executed> executed;
  bool rendererMode = false;
  cef_render_process_handler_t* handler = nullptr;
  std::vector<std::weak_ptr<Node>> nodes;  // every node made, so Reset can break cycles
  std::map<int, std::shared_ptr<Context>> contexts;
  int nextContext = 1;
  std::vector<Sent> sent;
  bool jsonFault = false;
  std::atomic<int> liveWrappers{0};
};
State& S() {
  static State* s = new State;
  return *s;
}

NodePtr Make(Kind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  std::lock_guard lock(S().lock);
  S().nodes.push_back(node);
  return node;
}

std::u16string Text(const cef_string_t* s) {
  return s != nullptr && s->str != nullptr ? std::u16string(s->str, s->length) : std::u16string();
}

// ---- C structures over nodes ----

struct ValueC {
  cef_v8_value_t c{};
  std::atomic<int> refs{1};
  NodePtr node;
};

cef_v8_value_t* Wrap(const NodePtr& node);

NodePtr NodeOf(cef_v8_value_t* value) { return value != nullptr ? reinterpret_cast<ValueC*>(value)->node : nullptr; }

// Takes the node of a value handed to the runtime and drops that reference.
NodePtr Take(cef_v8_value_t* value) {
  NodePtr node = NodeOf(value);
  if (value != nullptr) value->base.release(&value->base);
  return node;
}

NodePtr Undefined() { return Make(Kind::Undefined); }

NodePtr Call(const NodePtr& function, const NodePtr& receiver, const std::vector<NodePtr>& args,
             std::u16string& exception);

NodePtr Get(const NodePtr& object, const std::u16string& key, std::u16string& exception) {
  if (object == nullptr) return Undefined();
  if (object->interceptor != nullptr && object->interceptor->get_byname != nullptr) {
    cef_v8_value_t* retval = nullptr;
    cef_string_t text{};
    const cef_string_t name{const_cast<char16*>(key.data()), key.size(), nullptr};
    const int handled = object->interceptor->get_byname(object->interceptor, &name, Wrap(object), &retval, &text);
    exception = Text(&text);
    if (text.dtor != nullptr) text.dtor(text.str);
    NodePtr result = Take(retval);
    if (!exception.empty()) return nullptr;
    if (handled != 0) return result != nullptr ? result : Undefined();
  }
  if (Property* p = object->Find(key)) return p->value;
  return Undefined();
}

// False (and nothing stored) when the interceptor refused it or the property is read-only.
bool Set(const NodePtr& object, const std::u16string& key, const NodePtr& value, int attributes,
         std::u16string& exception) {
  if (object == nullptr || (object->kind != Kind::Object && object->kind != Kind::Function)) return false;
  if (object->interceptor != nullptr && object->interceptor->set_byname != nullptr) {
    cef_string_t text{};
    const cef_string_t name{const_cast<char16*>(key.data()), key.size(), nullptr};
    const int handled =
        object->interceptor->set_byname(object->interceptor, &name, Wrap(object), Wrap(value), &text);
    exception = Text(&text);
    if (text.dtor != nullptr) text.dtor(text.str);
    if (!exception.empty()) return false;
    if (handled != 0) return true;
  }
  if (Property* p = object->Find(key)) {
    if ((p->attributes & V8_PROPERTY_ATTRIBUTE_READONLY) != 0) return false;
    p->value = value;
    return true;
  }
  object->props.push_back({key, {value, attributes}});
  return true;
}

int IsKind(cef_v8_value_t* self, Kind kind) { return NodeOf(self)->kind == kind ? 1 : 0; }

void FillValue(cef_v8_value_t& c) {
  c.base.size = sizeof(cef_v8_value_t);
  c.base.add_ref = [](cef_base_ref_counted_t* self) { reinterpret_cast<ValueC*>(self)->refs.fetch_add(1); };
  c.base.release = [](cef_base_ref_counted_t* self) -> int {
    auto* v = reinterpret_cast<ValueC*>(self);
    if (v->refs.fetch_sub(1) != 1) return 0;
    delete v;
    S().liveWrappers.fetch_sub(1);
    return 1;
  };
  c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return reinterpret_cast<ValueC*>(self)->refs == 1; };
  c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return reinterpret_cast<ValueC*>(self)->refs >= 1;
  };
  c.is_undefined = [](cef_v8_value_t* self) { return IsKind(self, Kind::Undefined); };
  c.is_null = [](cef_v8_value_t* self) { return IsKind(self, Kind::Null); };
  c.is_bool = [](cef_v8_value_t* self) { return IsKind(self, Kind::Bool); };
  c.is_int = [](cef_v8_value_t* self) { return IsKind(self, Kind::Int); };
  c.is_double = [](cef_v8_value_t* self) { return IsKind(self, Kind::Double) | IsKind(self, Kind::Int); };
  c.is_string = [](cef_v8_value_t* self) { return IsKind(self, Kind::String); };
  c.is_object = [](cef_v8_value_t* self) {
    const Kind k = NodeOf(self)->kind;
    return k == Kind::Object || k == Kind::Array || k == Kind::ArrayBuffer || k == Kind::Function ||
                   k == Kind::Promise
               ? 1
               : 0;
  };
  c.is_array = [](cef_v8_value_t* self) { return IsKind(self, Kind::Array); };
  c.is_array_buffer = [](cef_v8_value_t* self) { return IsKind(self, Kind::ArrayBuffer); };
  c.is_function = [](cef_v8_value_t* self) { return IsKind(self, Kind::Function); };
  c.is_promise = [](cef_v8_value_t* self) { return IsKind(self, Kind::Promise); };
  c.is_same = [](cef_v8_value_t* self, cef_v8_value_t* that) -> int {
    return that != nullptr && NodeOf(self) == NodeOf(that) ? 1 : 0;
  };
  // The value's truth, as script converts any value to a boolean.
  c.get_bool_value = [](cef_v8_value_t* self) -> int {
    const NodePtr n = NodeOf(self);
    switch (n->kind) {
      case Kind::Undefined:
      case Kind::Null: return 0;
      case Kind::Bool: return n->b ? 1 : 0;
      case Kind::Int: return n->i != 0 ? 1 : 0;
      case Kind::Double: return n->d != 0 && !std::isnan(n->d) ? 1 : 0;
      case Kind::String: return n->s.empty() ? 0 : 1;
      default: return 1;
    }
  };
  c.get_int_value = [](cef_v8_value_t* self) -> std::int32_t {
    const NodePtr n = NodeOf(self);
    return n->kind == Kind::Int ? n->i : static_cast<std::int32_t>(n->d);
  };
  c.get_double_value = [](cef_v8_value_t* self) -> double {
    const NodePtr n = NodeOf(self);
    return n->kind == Kind::Int ? n->i : n->d;
  };
  c.get_string_value = [](cef_v8_value_t* self) { return detail::MakeUserfree(NodeOf(self)->s); };
  c.has_value_bykey = [](cef_v8_value_t* self, const cef_string_t* key) -> int {
    return NodeOf(self)->Find(Text(key)) != nullptr ? 1 : 0;
  };
  c.get_value_bykey = [](cef_v8_value_t* self, const cef_string_t* key) -> cef_v8_value_t* {
    std::u16string exception;
    NodePtr value = Get(NodeOf(self), Text(key), exception);
    return value != nullptr ? Wrap(value) : nullptr;
  };
  c.set_value_bykey = [](cef_v8_value_t* self, const cef_string_t* key, cef_v8_value_t* value,
                         cef_v8_propertyattribute_t attribute) -> int {
    std::u16string exception;
    return Set(NodeOf(self), Text(key), Take(value), attribute, exception) ? 1 : 0;
  };
  c.get_value_byindex = [](cef_v8_value_t* self, int index) -> cef_v8_value_t* {
    const NodePtr n = NodeOf(self);
    if (index < 0 || static_cast<std::size_t>(index) >= n->elements.size()) return Wrap(Undefined());
    return Wrap(n->elements[static_cast<std::size_t>(index)]);
  };
  c.set_value_byindex = [](cef_v8_value_t* self, int index, cef_v8_value_t* value) -> int {
    const NodePtr n = NodeOf(self);
    NodePtr v = Take(value);
    if (n->kind != Kind::Array || index < 0) return 0;
    if (static_cast<std::size_t>(index) >= n->elements.size()) n->elements.resize(static_cast<std::size_t>(index) + 1);
    for (auto& e : n->elements) {
      if (e == nullptr) e = Undefined();
    }
    n->elements[static_cast<std::size_t>(index)] = std::move(v);
    return 1;
  };
  c.get_array_length = [](cef_v8_value_t* self) -> int { return static_cast<int>(NodeOf(self)->elements.size()); };
  c.get_array_buffer_byte_length = [](cef_v8_value_t* self) -> size_t { return NodeOf(self)->buffer.size(); };
  c.get_array_buffer_data = [](cef_v8_value_t* self) -> void* {
    const NodePtr n = NodeOf(self);
    return n->kind == Kind::ArrayBuffer && !n->buffer.empty() ? n->buffer.data() : nullptr;
  };
  c.get_function_name = [](cef_v8_value_t* self) { return detail::MakeUserfree(NodeOf(self)->functionName); };
  c.execute_function = [](cef_v8_value_t* self, cef_v8_value_t* object, size_t count,
                          cef_v8_value_t* const* arguments) -> cef_v8_value_t* {
    NodePtr receiver = Take(object);
    std::vector<NodePtr> args;
    for (size_t i = 0; i < count; ++i) args.push_back(Take(arguments[i]));
    std::u16string exception;
    NodePtr result = Call(NodeOf(self), receiver, args, exception);
    return result != nullptr && exception.empty() ? Wrap(result) : nullptr;
  };
  c.resolve_promise = [](cef_v8_value_t* self, cef_v8_value_t* arg) -> int {
    const NodePtr n = NodeOf(self);
    NodePtr value = Take(arg);
    if (n->kind != Kind::Promise || n->promiseState != 0) return 0;
    n->promiseState = 1;
    n->promiseValue = value != nullptr ? value : Undefined();
    return 1;
  };
}

cef_v8_value_t* Wrap(const NodePtr& node) {
  if (node == nullptr) return nullptr;
  auto* v = new ValueC;
  v->node = node;
  FillValue(v->c);
  S().liveWrappers.fetch_add(1);
  return &v->c;
}

NodePtr Call(const NodePtr& function, const NodePtr& receiver, const std::vector<NodePtr>& args,
             std::u16string& exception) {
  if (function == nullptr || function->kind != Kind::Function) {
    exception = u"TypeError: not a function";
    return nullptr;
  }
  if (function->native) return function->native(receiver, args, exception);
  if (function->handler == nullptr) return Undefined();
  std::vector<cef_v8_value_t*> raw;
  for (const NodePtr& a : args) raw.push_back(Wrap(a));
  cef_v8_value_t* retval = nullptr;
  cef_string_t text{};
  const cef_string_t name{const_cast<char16*>(function->functionName.data()), function->functionName.size(), nullptr};
  function->handler->execute(function->handler, &name, Wrap(receiver != nullptr ? receiver : Undefined()),
                             raw.size(), raw.data(), &retval, &text);
  exception = Text(&text);
  if (text.dtor != nullptr) text.dtor(text.str);
  NodePtr result = Take(retval);
  if (!exception.empty()) return nullptr;
  return result != nullptr ? result : Undefined();
}

// ---- JSON of the model ----

bool Stringify(const NodePtr& n, std::u16string& out, std::vector<const Node*>& path) {
  switch (n->kind) {
    case Kind::Null: out += u"null"; return true;
    case Kind::Bool: out += n->b ? u"true" : u"false"; return true;
    case Kind::Int: out += Utf8ToU16(std::to_string(n->i)); return true;
    case Kind::Double: {
      if (!std::isfinite(n->d)) {
        out += u"null";
        return true;
      }
      if (n->d == std::floor(n->d) && std::fabs(n->d) < 1e15) {
        out += Utf8ToU16(std::to_string(static_cast<long long>(n->d)));
      } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", n->d);
        out += Utf8ToU16(text);
      }
      return true;
    }
    case Kind::String: {
      out += u'"';
      for (char16_t ch : n->s) {
        if (ch == u'"' || ch == u'\\') {
          out += u'\\';
          out += ch;
        } else if (ch < 0x20) {
          char text[8];
          std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(ch));
          out += Utf8ToU16(text);
        } else {
          out += ch;
        }
      }
      out += u'"';
      return true;
    }
    case Kind::Undefined:
    case Kind::Function: out += u"null"; return true;
    default: break;
  }
  for (const Node* seen : path) {
    if (seen == n.get()) return false;  // a cycle: TypeError in a real engine
  }
  path.push_back(n.get());
  if (n->kind == Kind::Array) {
    out += u'[';
    for (std::size_t i = 0; i < n->elements.size(); ++i) {
      if (i > 0) out += u',';
      if (!Stringify(n->elements[i], out, path)) return false;
    }
    out += u']';
  } else {
    out += u'{';
    bool first = true;
    for (auto& [key, p] : n->props) {
      if (p.value->kind == Kind::Undefined || p.value->kind == Kind::Function) continue;
      if (!first) out += u',';
      first = false;
      auto keyNode = std::make_shared<Node>();
      keyNode->kind = Kind::String;
      keyNode->s = key;
      Stringify(keyNode, out, path);
      out += u':';
      if (!Stringify(p.value, out, path)) return false;
    }
    out += u'}';
  }
  path.pop_back();
  return true;
}

struct Parser {
  const std::u16string& t;
  std::size_t i = 0;
  void Space() {
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\n' || t[i] == u'\t' || t[i] == u'\r')) ++i;
  }
  NodePtr Value() {
    Space();
    if (i >= t.size()) return nullptr;
    const char16_t c = t[i];
    if (c == u'[') {
      ++i;
      NodePtr a = Make(Kind::Array);
      Space();
      if (i < t.size() && t[i] == u']') {
        ++i;
        return a;
      }
      for (;;) {
        NodePtr v = Value();
        if (v == nullptr) return nullptr;
        a->elements.push_back(v);
        Space();
        if (i < t.size() && t[i] == u',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == u']') {
          ++i;
          return a;
        }
        return nullptr;
      }
    }
    if (c == u'{') {
      ++i;
      NodePtr o = Make(Kind::Object);
      Space();
      if (i < t.size() && t[i] == u'}') {
        ++i;
        return o;
      }
      for (;;) {
        Space();
        NodePtr key = Value();
        if (key == nullptr || key->kind != Kind::String) return nullptr;
        Space();
        if (i >= t.size() || t[i] != u':') return nullptr;
        ++i;
        NodePtr v = Value();
        if (v == nullptr) return nullptr;
        o->props.push_back({key->s, {v, 0}});
        Space();
        if (i < t.size() && t[i] == u',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == u'}') {
          ++i;
          return o;
        }
        return nullptr;
      }
    }
    if (c == u'"') {
      ++i;
      NodePtr s = Make(Kind::String);
      while (i < t.size() && t[i] != u'"') {
        if (t[i] == u'\\' && i + 1 < t.size()) {
          ++i;
          const char16_t e = t[i];
          s->s += e == u'n' ? u'\n' : e == u't' ? u'\t' : e;
        } else {
          s->s += t[i];
        }
        ++i;
      }
      if (i >= t.size()) return nullptr;
      ++i;
      return s;
    }
    for (const auto& [word, kind, value] : {std::tuple{std::u16string_view(u"true"), Kind::Bool, true},
                                            std::tuple{std::u16string_view(u"false"), Kind::Bool, false},
                                            std::tuple{std::u16string_view(u"null"), Kind::Null, false}}) {
      if (std::u16string_view(t).substr(i, word.size()) == word) {
        i += word.size();
        NodePtr n = Make(kind);
        n->b = value;
        return n;
      }
    }
    std::string number;
    while (i < t.size() && (t[i] == u'-' || t[i] == u'+' || t[i] == u'.' || t[i] == u'e' || t[i] == u'E' ||
                            (t[i] >= u'0' && t[i] <= u'9'))) {
      number += static_cast<char>(t[i++]);
    }
    if (number.empty()) return nullptr;
    NodePtr n = Make(Kind::Double);
    n->d = std::strtod(number.c_str(), nullptr);
    if (n->d == std::floor(n->d) && std::fabs(n->d) < 2147483648.0) {
      n->kind = Kind::Int;
      n->i = static_cast<std::int32_t>(n->d);
    }
    return n;
  }
};

// ---- contexts and frames ----

cef_v8_context_t* CurrentContext(const std::u16string& frame);

struct FrameC {
  cef_frame_t c{};
  std::atomic<int> refs{1};
  std::u16string id;
};

cef_frame_t* MakeFrame(const std::u16string& id) {
  auto* f = new FrameC;
  f->id = id;
  f->c.base.size = sizeof(cef_frame_t);
  f->c.base.add_ref = [](cef_base_ref_counted_t* self) { reinterpret_cast<FrameC*>(self)->refs.fetch_add(1); };
  f->c.base.release = [](cef_base_ref_counted_t* self) -> int {
    auto* frame = reinterpret_cast<FrameC*>(self);
    if (frame->refs.fetch_sub(1) != 1) return 0;
    delete frame;
    S().liveWrappers.fetch_sub(1);
    return 1;
  };
  f->c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return reinterpret_cast<FrameC*>(self)->refs == 1; };
  f->c.base.has_at_least_one_ref = [](cef_base_ref_counted_t*) -> int { return 1; };
  f->c.is_valid = [](cef_frame_t*) -> int { return 1; };
  f->c.is_main = [](cef_frame_t*) -> int { return 1; };
  f->c.get_identifier = [](cef_frame_t* self) { return detail::MakeUserfree(reinterpret_cast<FrameC*>(self)->id); };
  f->c.get_url = [](cef_frame_t* self) {
    return detail::MakeUserfree(u"https://page.invalid/" + reinterpret_cast<FrameC*>(self)->id);
  };
  f->c.execute_java_script = [](cef_frame_t* self, const cef_string_t* code, const cef_string_t* url, int line) {
    std::lock_guard lock(S().lock);
    S().executed.push_back({reinterpret_cast<FrameC*>(self)->id, Text(code), Text(url), line});
  };
  f->c.get_v8_context = [](cef_frame_t* self) -> cef_v8_context_t* { return CurrentContext(reinterpret_cast<FrameC*>(self)->id); };
  f->c.send_process_message = [](cef_frame_t* self, cef_process_id_t target, cef_process_message_t* message) {
    auto taken = detail::TakeMessage(message);
    if (message != nullptr) message->base.release(&message->base);
    if (!taken) {
      hly::standin::ReportViolation("send_process_message of a message the runtime did not make");
      return;
    }
    if (target != PID_BROWSER) hly::standin::ReportViolation("send_process_message from a renderer to a renderer");
    if (detail::RendererChannel() >= 0) {
      // A real renderer sub-process: the message crosses to the browser process.
      detail::SendToBrowser(reinterpret_cast<FrameC*>(self)->id, taken->message.name, taken->bytes);
      return;
    }
    std::lock_guard lock(S().lock);
    S().sent.push_back({reinterpret_cast<FrameC*>(self)->id, taken->message});
  };
  S().liveWrappers.fetch_add(1);
  return &f->c;
}

struct ContextC {
  cef_v8_context_t c{};
  std::atomic<int> refs{1};
  std::shared_ptr<Context> context;
};

cef_v8_context_t* WrapContext(const std::shared_ptr<Context>& context) {
  auto* c = new ContextC;
  c->context = context;
  c->c.base.size = sizeof(cef_v8_context_t);
  c->c.base.add_ref = [](cef_base_ref_counted_t* self) { reinterpret_cast<ContextC*>(self)->refs.fetch_add(1); };
  c->c.base.release = [](cef_base_ref_counted_t* self) -> int {
    auto* ctx = reinterpret_cast<ContextC*>(self);
    if (ctx->refs.fetch_sub(1) != 1) return 0;
    delete ctx;
    S().liveWrappers.fetch_sub(1);
    return 1;
  };
  c->c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    return reinterpret_cast<ContextC*>(self)->refs == 1;
  };
  c->c.base.has_at_least_one_ref = [](cef_base_ref_counted_t*) -> int { return 1; };
  c->c.is_valid = [](cef_v8_context_t* self) -> int { return reinterpret_cast<ContextC*>(self)->context->valid; };
  c->c.get_global = [](cef_v8_context_t* self) { return Wrap(reinterpret_cast<ContextC*>(self)->context->global); };
  c->c.enter = [](cef_v8_context_t* self) -> int {
    auto& ctx = *reinterpret_cast<ContextC*>(self)->context;
    if (!ctx.valid) return 0;
    ++ctx.entered;
    return 1;
  };
  c->c.exit = [](cef_v8_context_t* self) -> int {
    auto& ctx = *reinterpret_cast<ContextC*>(self)->context;
    if (ctx.entered == 0) {
      hly::standin::ReportViolation("CefV8Context::Exit without Enter");
      return 0;
    }
    --ctx.entered;
    return 1;
  };
  S().liveWrappers.fetch_add(1);
  return &c->c;
}

NodePtr NativeFunction(const std::u16string& name, Native body) {
  NodePtr f = Make(Kind::Function);
  f->functionName = name;
  f->native = std::move(body);
  return f;
}

NodePtr StringNode(std::u16string text) {
  NodePtr n = Make(Kind::String);
  n->s = std::move(text);
  return n;
}

std::shared_ptr<Context> NewContext(const std::u16string& frame) {
  auto context = std::make_shared<Context>();
  context->frame = frame;
  context->global = Make(Kind::Object);
  std::weak_ptr<Context> weak = context;
  NodePtr json = Make(Kind::Object);
  json->props.push_back({u"stringify", {NativeFunction(u"stringify", [](const NodePtr&, const std::vector<NodePtr>& args,
                                                                           std::u16string& exception) -> NodePtr {
                                           std::u16string out;
                                           std::vector<const Node*> path;
                                           if (args.empty()) return Undefined();
                                           if (!Stringify(args[0], out, path)) {
                                             exception = u"TypeError: Converting circular structure to JSON";
                                             return nullptr;
                                           }
                                           return StringNode(std::move(out));
                                         }),
                                         0}});
  json->props.push_back({u"parse", {NativeFunction(u"parse", [](const NodePtr&, const std::vector<NodePtr>& args,
                                                                  std::u16string& exception) -> NodePtr {
                                       if (args.empty() || args[0]->kind != Kind::String) {
                                         exception = u"SyntaxError: Unexpected token";
                                         return nullptr;
                                       }
                                       Parser parser{args[0]->s};
                                       NodePtr v = parser.Value();
                                       parser.Space();
                                       if (v == nullptr || parser.i != parser.t.size()) {
                                         exception = u"SyntaxError: Unexpected token in JSON";
                                         return nullptr;
                                       }
                                       return v;
                                     }),
                                     0}});
  {
    std::lock_guard lock(S().lock);
    if (!S().jsonFault) context->global->props.push_back({u"JSON", {json, 0}});
  }
  NodePtr console = Make(Kind::Object);
  console->props.push_back({u"warn", {NativeFunction(u"warn", [weak](const NodePtr&, const std::vector<NodePtr>& args,
                                                                       std::u16string&) -> NodePtr {
                                         if (auto ctx = weak.lock()) {
                                           std::u16string text;
                                           for (const auto& a : args) text += a->kind == Kind::String ? a->s : u"?";
                                           ctx->warnings.push_back(text);
                                         }
                                         return Undefined();
                                       }),
                                       0}});
  context->global->props.push_back({u"console", {console, 0}});
  return context;
}

// The newest valid context of the frame, as the renderer's frame knows it.
cef_v8_context_t* CurrentContext(const std::u16string& frame) {
  std::shared_ptr<Context> found;
  {
    std::lock_guard lock(S().lock);
    for (auto& [id, context] : S().contexts) {
      if (context->frame == frame && context->valid) found = context;
    }
  }
  return found != nullptr ? WrapContext(found) : nullptr;
}

std::shared_ptr<Context> ContextById(int id) {
  std::lock_guard lock(S().lock);
  const auto it = S().contexts.find(id);
  return it != S().contexts.end() ? it->second : nullptr;
}

NodePtr ToNode(const Arg& arg, const std::shared_ptr<Context>& context) {
  switch (arg.kind) {
    case Arg::Kind::String: return StringNode(arg.text);
    case Arg::Kind::Number: {
      NodePtr n = Make(Kind::Double);
      n->d = arg.number;
      if (arg.number == std::floor(arg.number) && std::fabs(arg.number) < 2147483648.0) {
        n->kind = Kind::Int;
        n->i = static_cast<std::int32_t>(arg.number);
      }
      return n;
    }
    case Arg::Kind::Bytes: {
      NodePtr n = Make(Kind::ArrayBuffer);
      n->buffer = arg.bytes;
      return n;
    }
    case Arg::Kind::Recorder: {
      std::weak_ptr<Context> weak = context;
      const std::u16string tag = arg.text;
      return NativeFunction(u"recorder", [tag, weak](const NodePtr&, const std::vector<NodePtr>& args,
                                                     std::u16string&) -> NodePtr {
        std::u16string line = tag + u"(";
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (i > 0) line += u",";
          std::u16string out;
          std::vector<const Node*> path;
          if (args[i]->kind == Kind::ArrayBuffer) {
            out = u"ArrayBuffer[" + Utf8ToU16(std::to_string(args[i]->buffer.size())) + u"]";
          } else if (!Stringify(args[i], out, path)) {
            out = u"<cycle>";
          }
          line += out;
        }
        line += u")";
        if (auto ctx = weak.lock()) ctx->warnings.push_back(u"called " + line);
        return Undefined();
      });
    }
    case Arg::Kind::SelfReferencing: {
      NodePtr o = Make(Kind::Object);
      o->props.push_back({u"self", {o, 0}});
      return o;
    }
  }
  return Undefined();
}

std::u16string Describe(const NodePtr& n) {
  if (n == nullptr) return u"<none>";
  switch (n->kind) {
    case Kind::Undefined: return u"undefined";
    case Kind::Function: return u"function " + n->functionName;
    case Kind::Promise: return n->promiseState == 0 ? u"promise pending" : u"promise resolved " + Describe(n->promiseValue);
    case Kind::ArrayBuffer: return u"ArrayBuffer[" + Utf8ToU16(std::to_string(n->buffer.size())) + u"]";
    default: {
      std::u16string out;
      std::vector<const Node*> path;
      if (!Stringify(n, out, path)) return u"<cycle>";
      return out;
    }
  }
}

// Walks "a.b.c" from the global object, each step a read (through interceptors).
NodePtr Resolve(const std::shared_ptr<Context>& context, const std::u16string& path, std::u16string& exception) {
  NodePtr at = context->global;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t dot = path.find(u'.', start);
    const std::u16string key = path.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start);
    at = Get(at, key, exception);
    if (at == nullptr) return nullptr;
    if (dot == std::u16string::npos) break;
    start = dot + 1;
  }
  return at;
}

// The promises a call returned, by number, so a test can look at them later.
std::vector<NodePtr>& Promises() {
  static auto* promises = new std::vector<NodePtr>();
  return *promises;
}

}  // namespace

void SetRendererMode(bool on) {
  std::lock_guard lock(S().lock);
  S().rendererMode = on;
}

bool RendererMode() {
  std::lock_guard lock(S().lock);
  return S().rendererMode;
}

void TakeRenderProcessHandler(cef_render_process_handler_t* handler) {
  cef_render_process_handler_t* old = nullptr;
  {
    std::lock_guard lock(S().lock);
    old = std::exchange(S().handler, handler);
  }
  if (old != nullptr) old->base.release(&old->base);
}

bool HasRenderProcessHandler() {
  std::lock_guard lock(S().lock);
  return S().handler != nullptr;
}

int CreateContext(const std::u16string& frame) {
  auto context = NewContext(frame);
  int id = 0;
  cef_render_process_handler_t* handler = nullptr;
  {
    std::lock_guard lock(S().lock);
    id = S().nextContext++;
    S().contexts[id] = context;
    handler = S().handler;
  }
  if (handler != nullptr && handler->on_context_created != nullptr) {
    handler->on_context_created(handler, nullptr, MakeFrame(frame), WrapContext(context));
  }
  return id;
}

void ReleaseContext(int id) {
  auto context = ContextById(id);
  if (context == nullptr) return;
  cef_render_process_handler_t* handler = nullptr;
  {
    std::lock_guard lock(S().lock);
    handler = S().handler;
  }
  if (handler != nullptr && handler->on_context_released != nullptr) {
    handler->on_context_released(handler, nullptr, MakeFrame(context->frame), WrapContext(context));
  }
  context->valid = false;
}

std::optional<int> DeliverToRenderer(const std::u16string& frame, const std::u16string& name,
                                     std::optional<std::vector<std::uint8_t>> region) {
  cef_render_process_handler_t* handler = nullptr;
  {
    std::lock_guard lock(S().lock);
    handler = S().handler;
  }
  if (handler == nullptr || handler->on_process_message_received == nullptr) return std::nullopt;
  return handler->on_process_message_received(handler, nullptr, MakeFrame(frame), PID_BROWSER,
                                              detail::MakeMessage(name, std::move(region)));
}

std::optional<int> DeliverRegion(const std::u16string& frame, const std::u16string& name,
                                 std::shared_ptr<detail::RegionBytes> region) {
  cef_render_process_handler_t* handler = nullptr;
  {
    std::lock_guard lock(S().lock);
    handler = S().handler;
  }
  if (handler == nullptr || handler->on_process_message_received == nullptr) return std::nullopt;
  return handler->on_process_message_received(handler, nullptr, MakeFrame(frame), PID_BROWSER,
                                              detail::MakeMessage(name, std::move(region)));
}

std::u16string SetHitTestPage(int contextId, int left, int top, int right, int bottom) {
  auto context = ContextById(contextId);
  if (context == nullptr) return u"no such context";
  // The script's private state: the last answer, initially false.
  auto last = std::make_shared<bool>(false);
  std::weak_ptr<Context> weak = context;
  const auto report = [weak](bool answer, std::u16string& exception) {
    auto ctx = weak.lock();
    if (ctx == nullptr) return;
    NodePtr hittest = Get(ctx->global, u"__halyard_hittest", exception);
    if (hittest == nullptr || hittest->kind != Kind::Function) return;
    NodePtr value = Make(Kind::Bool);
    value->b = answer;
    Call(hittest, ctx->global, {value}, exception);
  };
  NodePtr cursor = NativeFunction(u"__halyard_cursor", [last, report, left, top, right, bottom](
                                                           const NodePtr&, const std::vector<NodePtr>& args,
                                                           std::u16string& exception) -> NodePtr {
    const auto number = [&](std::size_t i) {
      if (i >= args.size()) return -1.0;
      return args[i]->kind == Kind::Int ? static_cast<double>(args[i]->i) : args[i]->kind == Kind::Double ? args[i]->d : -1.0;
    };
    const double x = number(0), y = number(1);
    const bool answer = x >= 0 && x >= left && x < right && y >= top && y < bottom;
    if (answer != *last) {
      *last = answer;
      report(answer, exception);
    }
    return Undefined();
  });
  std::u16string exception;
  NodePtr probe = Get(context->global, u"__halyard_hittest", exception);
  if (probe == nullptr || probe->kind != Kind::Function) return u"";  // as the script: nothing defined
  Set(context->global, u"__halyard_cursor", cursor, 0, exception);
  Set(context->global, u"__halyard_blur",
      NativeFunction(u"__halyard_blur", [weak](const NodePtr&, const std::vector<NodePtr>&, std::u16string&) {
        if (auto ctx = weak.lock()) ctx->warnings.push_back(u"called __halyard_blur()");  // as a recorder would
        return Undefined();
      }),
      0, exception);
  report(false, exception);  // once at install
  return exception;
}

CallResult CallMember(int contextId, const std::u16string& path, const std::vector<Arg>& args) {
  CallResult result;
  auto context = ContextById(contextId);
  if (context == nullptr) {
    result.exception = u"no such context";
    return result;
  }
  const std::size_t dot = path.rfind(u'.');
  std::u16string exception;
  NodePtr receiver = dot == std::u16string::npos ? context->global : Resolve(context, path.substr(0, dot), exception);
  NodePtr function = receiver != nullptr ? Get(receiver, path.substr(dot == std::u16string::npos ? 0 : dot + 1), exception)
                                         : nullptr;
  if (function == nullptr) {
    result.exception = exception;
    return result;
  }
  std::vector<NodePtr> nodes;
  for (const Arg& a : args) nodes.push_back(ToNode(a, context));
  NodePtr value = Call(function, receiver, nodes, exception);
  result.exception = exception;
  if (value != nullptr) {
    result.value = Describe(value);
    if (value->kind == Kind::Promise) {
      Promises().push_back(value);
      result.promise = static_cast<int>(Promises().size());
    }
  }
  return result;
}

std::u16string Read(int contextId, const std::u16string& path, std::u16string* exception) {
  auto context = ContextById(contextId);
  if (context == nullptr) return u"<no context>";
  std::u16string thrown;
  NodePtr value = Resolve(context, path, thrown);
  if (exception != nullptr) *exception = thrown;
  return Describe(value);
}

bool SameRead(int contextId, const std::u16string& path) {
  auto context = ContextById(contextId);
  std::u16string exception;
  NodePtr a = context != nullptr ? Resolve(context, path, exception) : nullptr;
  NodePtr b = context != nullptr ? Resolve(context, path, exception) : nullptr;
  return a != nullptr && a == b;
}

std::u16string Assign(int contextId, const std::u16string& path, const Arg& value) {
  auto context = ContextById(contextId);
  if (context == nullptr) return u"no such context";
  const std::size_t dot = path.rfind(u'.');
  std::u16string exception;
  NodePtr object = dot == std::u16string::npos ? context->global : Resolve(context, path.substr(0, dot), exception);
  if (object == nullptr) return exception;
  Set(object, path.substr(dot == std::u16string::npos ? 0 : dot + 1), ToNode(value, context), 0, exception);
  return exception;
}

std::u16string PromiseState(int promise) {
  if (promise < 1 || static_cast<std::size_t>(promise) > Promises().size()) return u"<none>";
  return Describe(Promises()[static_cast<std::size_t>(promise) - 1]);
}

std::vector<std::u16string> Warnings(int contextId) {
  auto context = ContextById(contextId);
  return context != nullptr ? context->warnings : std::vector<std::u16string>{};
}

std::vector<SentMessage> TakeSentToBrowser(const std::u16string& frame) {
  std::vector<SentMessage> out;
  std::lock_guard lock(S().lock);
  auto& sent = S().sent;
  for (auto it = sent.begin(); it != sent.end();) {
    if (it->frame == frame) {
      out.push_back(it->message);
      it = sent.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<ExecutedScript> TakeExecutedScripts() {
  std::vector<ExecutedScript> out;
  std::lock_guard lock(S().lock);
  for (auto& e : S().executed) out.push_back({e.frame, e.code, e.url, e.startLine});
  S().executed.clear();
  return out;
}

std::u16string SetGlobalRecorder(int contextId, const std::u16string& name) {
  auto context = ContextById(contextId);
  if (context == nullptr) return u"no such context";
  std::u16string exception;
  Set(context->global, name, ToNode({Arg::Kind::Recorder, name, 0, {}}, context), 0, exception);
  return exception;
}

std::u16string GlobalAttributes(int contextId, const std::u16string& name) {
  auto context = ContextById(contextId);
  if (context == nullptr) return u"";
  Property* p = context->global->Find(name);
  if (p == nullptr) return u"absent";
  std::u16string out;
  if ((p->attributes & V8_PROPERTY_ATTRIBUTE_READONLY) != 0) out += u"readonly ";
  if ((p->attributes & V8_PROPERTY_ATTRIBUTE_DONTENUM) != 0) out += u"dontenum ";
  if ((p->attributes & V8_PROPERTY_ATTRIBUTE_DONTDELETE) != 0) out += u"dontdelete ";
  return out;
}

void SetJsonMissing(bool missing) {
  std::lock_guard lock(S().lock);
  S().jsonFault = missing;
}

int LiveRendererObjects() { return S().liveWrappers.load(); }

void ResetRenderer() {
  TakeRenderProcessHandler(nullptr);
  std::vector<std::shared_ptr<Node>> alive;
  {
    std::lock_guard lock(S().lock);
    S().contexts.clear();
    S().sent.clear();
    S().executed.clear();
    S().rendererMode = false;
    S().jsonFault = false;
    S().nextContext = 1;
    for (auto& weak : S().nodes) {
      if (auto node = weak.lock()) alive.push_back(std::move(node));
    }
    S().nodes.clear();
  }
  Promises().clear();
  // The model has no collector: cycles through handlers and values are broken here.
  for (auto& node : alive) node->Clear();
}

}  // namespace hly::standin::cef::renderer

using namespace hly::standin::cef::renderer;

extern "C" cef_v8_value_t* cef_v8_value_create_undefined() { return Wrap(Make(Kind::Undefined)); }
extern "C" cef_v8_value_t* cef_v8_value_create_null() { return Wrap(Make(Kind::Null)); }
extern "C" cef_v8_value_t* cef_v8_value_create_bool(int value) {
  NodePtr n = Make(Kind::Bool);
  n->b = value != 0;
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_int(int32_t value) {
  NodePtr n = Make(Kind::Int);
  n->i = value;
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_double(double value) {
  NodePtr n = Make(Kind::Double);
  n->d = value;
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_string(const cef_string_t* value) { return Wrap(StringNode(Text(value))); }
extern "C" cef_v8_value_t* cef_v8_value_create_object(void*, cef_v8_interceptor_t* interceptor) {
  NodePtr n = Make(Kind::Object);
  n->interceptor = interceptor;  // adopts the reference handed in
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_array(int length) {
  NodePtr n = Make(Kind::Array);
  for (int i = 0; i < length; ++i) n->elements.push_back(Make(Kind::Undefined));
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_array_buffer_with_copy(void* buffer, size_t length) {
  NodePtr n = Make(Kind::ArrayBuffer);
  if (buffer != nullptr) n->buffer.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_function(const cef_string_t* name, cef_v8_handler_t* handler) {
  NodePtr n = Make(Kind::Function);
  n->functionName = Text(name);
  n->handler = handler;  // adopts the reference handed in
  return Wrap(n);
}
extern "C" cef_v8_value_t* cef_v8_value_create_promise() { return Wrap(Make(Kind::Promise)); }
