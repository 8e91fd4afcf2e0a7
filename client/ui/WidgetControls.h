// The plug-in's five on-screen widgets: blueprint widgets created into the viewport and driven by
// calling their functions by name. Each control remembers what the managed client last set, so a
// widget created later shows the current state at once. Game thread only.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>
#include <vector>

#include "hly/platform.h"

#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::UI {

// Owns one widget's life: creation, pinning, calls by name and removal. A derived control supplies
// the class path and overrides ApplyState to bring a new widget up to date. Copying is disabled
// because bindings hold the control's address.
class WidgetControlBase {
 public:
  WidgetControlBase(Brig::Unreal::UFunctionCaller& functions, RC::StringType classPath);
  virtual ~WidgetControlBase() = default;
  WidgetControlBase(const WidgetControlBase&) = delete;
  WidgetControlBase& operator=(const WidgetControlBase&) = delete;

  // Called through WidgetManager::Tick; does nothing unless a control overrides it.
  virtual void Tick() {}
  // Spawn calls this once the widget is pinned and in the viewport, so an override can use the
  // Push helpers directly.
  virtual void ApplyState() {}
  // Passed to AddToViewport; widgets with higher numbers are drawn over lower ones.
  virtual std::int32_t GetZOrder() const { return 1000; }

  void Spawn();
  void Remove();

  // Null before Spawn and after Remove. A pointer returned here may still belong to an object that
  // is no longer live, so test it before use.
  RC::Unreal::UObject* Widget() const { return widget_.Get(); }
  // Set when the class path does not resolve and not cleared afterwards; Spawn then returns at
  // once.
  bool Disabled() const { return disabled_; }
  const RC::StringType& ClassPath() const { return classPath_; }

  // The process-wide lookups Spawn keeps (the world-context pawn and the library's Create).
  static void ForgetProcessCachesForTesting();

 protected:
  // Calls a function on a live widget; true when the widget is live and has the function (a call
  // that throws is logged and still counts).
  bool Push(const RC::CharType* function, void* params);
  // The typed helpers wrap Push for functions with exactly one parameter and return its result.
  bool PushText(const RC::CharType* function, const RC::StringType& text);
  bool PushInt32(const RC::CharType* function, std::int32_t value);
  bool PushBool(const RC::CharType* function, bool value);

 private:
  // Not owned; the caller object has to outlive the control.
  Brig::Unreal::UFunctionCaller* functions_;
  RC::StringType classPath_;
  // Keeps the widget referenced from the plug-in's side between Spawn and Remove.
  Control::PinnedObject widget_;
  bool disabled_ = false;
};

// Texts from the managed side are zero-terminated UTF-16; null counts as empty.
using ManagedText = const hly_wchar*;

class PingIndicatorWidgetControl : public WidgetControlBase {
 public:
  // Read by the managed client as raw memory, so field order, types and sizes are a contract with
  // its side. Visibility travels as a 32-bit integer, while the Show and Hide results are bool.
  struct NativeBinding {
    void* Context;
    void (*SetPingValue)(void* self, std::int64_t value);
    void (*SetInfoText)(void* self, ManagedText text);
    bool (*ShowInfoText)(void* self);
    bool (*HideInfoText)(void* self);
    void (*SetWidgetVisibility)(void* self, std::int32_t visible);
  };
  explicit PingIndicatorWidgetControl(Brig::Unreal::UFunctionCaller& functions);
  void GetNativeBinding(NativeBinding& out) noexcept;
  void ApplyState() override;

  void SetPingValue(std::int64_t value);
  void SetInfoText(RC::StringType text);
  bool ShowInfoText();
  bool HideInfoText();
  void SetWidgetVisibility(bool visible);

 private:
  std::int64_t ping_ = 0;
  RC::StringType infoText_;
  // Chooses between ShowInfoText and HideInfoText when a new widget is filled.
  bool infoShown_ = false;
  // The last visibility pushed; ApplyState sets it back to false, so it does not carry over to a
  // new widget.
  bool visible_ = false;
};

// Remembers a single text and has no visibility state, since its widget is shown from creation.
class ModVersionWidgetControl : public WidgetControlBase {
 public:
  struct NativeBinding {
    void* Context;
    void (*SetVersionText)(void* self, ManagedText text);
  };
  explicit ModVersionWidgetControl(Brig::Unreal::UFunctionCaller& functions);
  void GetNativeBinding(NativeBinding& out) noexcept;
  void ApplyState() override;
  void SetVersionText(RC::StringType text);

 private:
  // Shared by SetVersionText and ApplyState, so the rule for empty text holds on both paths.
  void PushVersion();
  RC::StringType version_;
};

// Passes calls through to the widget and keeps no state of its own, in contrast to the other
// controls.
class LobbyStatusWidgetControl : public WidgetControlBase {
 public:
  struct NativeBinding {
    void* Context;
    void (*SetConnectedCount)(void* self, std::int32_t count);
    void (*SetMaxConnectedCount)(void* self, std::int32_t count);
    void (*AddPlayer)(void* self, ManagedText name);
    void (*RemovePlayer)(void* self, ManagedText name);
    void (*SetConnectedText)(void* self, ManagedText text);
    void (*SetWidgetVisibility)(void* self, std::int32_t visible);
  };
  explicit LobbyStatusWidgetControl(Brig::Unreal::UFunctionCaller& functions);
  void GetNativeBinding(NativeBinding& out) noexcept;
  void ApplyState() override;
  // Nothing is remembered: a call made while no widget exists is lost.
  void SetConnectedCount(std::int32_t count) { PushInt32(HLY_W("SetConnectedCount"), count); }
  void SetMaxConnectedCount(std::int32_t count) { PushInt32(HLY_W("SetMaxConnectedCount"), count); }
  // Duplicates are not filtered here: two calls with the same name are both passed to the widget.
  void AddPlayer(const RC::StringType& name) { PushText(HLY_W("AddPlayer"), name); }
  void RemovePlayer(const RC::StringType& name) { PushText(HLY_W("RemovePlayer"), name); }
  void SetConnectedText(const RC::StringType& text) { PushText(HLY_W("SetConnectedText"), text); }
  void SetWidgetVisibility(bool visible) { PushBool(HLY_W("SetWidgetVisibility"), visible); }
};

// One text and a visibility flag, both stored before they are pushed.
class InfoMessageWidgetControl : public WidgetControlBase {
 public:
  struct NativeBinding {
    void* Context;
    void (*SetText)(void* self, ManagedText text);
    void (*SetWidgetVisibility)(void* self, std::int32_t visible);
  };
  explicit InfoMessageWidgetControl(Brig::Unreal::UFunctionCaller& functions);
  void GetNativeBinding(NativeBinding& out) noexcept;
  void ApplyState() override;
  void SetText(RC::StringType text);
  void SetWidgetVisibility(bool visible);

 private:
  RC::StringType text_;
  bool visible_ = false;
};

// Three independent texts under one visibility flag; showing or hiding affects the widget as a
// whole.
class GameMessageWidgetControl : public WidgetControlBase {
 public:
  struct NativeBinding {
    void* Context;
    void (*SetMainText)(void* self, ManagedText text);
    void (*SetSecondText)(void* self, ManagedText text);
    void (*SetThirdText)(void* self, ManagedText text);
    void (*SetWidgetVisibility)(void* self, std::int32_t visible);
  };
  explicit GameMessageWidgetControl(Brig::Unreal::UFunctionCaller& functions);
  void GetNativeBinding(NativeBinding& out) noexcept;
  void ApplyState() override;
  void SetMainText(RC::StringType text);
  void SetSecondText(RC::StringType text);
  void SetThirdText(RC::StringType text);
  void SetWidgetVisibility(bool visible);

 private:
  RC::StringType main_;
  RC::StringType second_;
  RC::StringType third_;
  bool visible_ = false;
};

// Each table is made of 8-byte slots in a 64-bit build: one context and five functions give 6 * 8
// = 48. The asserts catch an added or removed entry, but two swapped entries keep the size and
// pass, so order has to be checked by hand against the managed side.
static_assert(sizeof(PingIndicatorWidgetControl::NativeBinding) == 48);
static_assert(sizeof(ModVersionWidgetControl::NativeBinding) == 16);
static_assert(sizeof(LobbyStatusWidgetControl::NativeBinding) == 56);
static_assert(sizeof(InfoMessageWidgetControl::NativeBinding) == 24);
static_assert(sizeof(GameMessageWidgetControl::NativeBinding) == 40);

// Treats the controls as one group, so the rest of the plug-in needs three calls instead of one
// set per widget.
class WidgetManager {
 public:
  // The argument order becomes the order in which widgets are spawned, removed and ticked.
  WidgetManager(PingIndicatorWidgetControl& ping, ModVersionWidgetControl& version, LobbyStatusWidgetControl& lobby,
                InfoMessageWidgetControl& info, GameMessageWidgetControl& message);
  void Initialize();
  void Deinitialize();
  void Tick();

 private:
  // Plain pointers to controls owned elsewhere; they must outlive the manager's last call.
  std::vector<WidgetControlBase*> controls_;
};

}  // namespace Keel::UI
