/*
 * Builds the extended script-command table and supplies the functions behind the added commands.
 * The registry copies the game's records first, then lets each registration append its own, so a
 * command's opcode follows from its position in the table. When the game runs one of these
 * commands it enters Execute, which packs the raw arguments into a Call and hands it to a body;
 * overlay bodies pass through OverlayCommand first, which checks the bridge and supplies its
 * handle. Bodies read their arguments through the game's extractor and answer through its console
 * printer, both found by offset from g_GameBase. Mouse commands share the button mask kept in the
 * bridge, while Rebirth posts its work to a job queue instead of doing it in the call.
 */
#include "client/plugin/CommandsRegistry.h"

#include <cstring>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/managed/GameEvents.h"
#include "client/plugin/DependencyContainer.h"

namespace Keel::Commands {

namespace Offsets = Keel::Game::Offsets;
using Keel::Core::g_GameBase;

namespace {

using ConsolePrintFn = void(GAME_CALL*)(const char* format, ...);
using ExtractArgsFn = bool(GAME_CALL*)(void* parameters, void* scriptData, std::uint32_t* opcodeOffset, void* thisRef,
                                       void* containingRef, void* script, void* eventList, ...);
using DynamicCastFn = void*(GAME_CALL*)(void* object, std::int32_t delta, const void* source, const void* target,
                                        std::int32_t isReference);

// The arguments go unchecked into a C variadic function, so each must fit its format specifier:
// %ls for the wide status texts, %s for narrow ones.
template <class... A>
void Print(const char* format, A... args) {
  // With no game image there is no printer address to form, so the message is dropped.
  if (g_GameBase == 0) return;
  reinterpret_cast<ConsolePrintFn>(g_GameBase + Offsets::ConsolePrint)(format, args...);
}

// Forwards to the game's parser, looked up at call time. AddCommand stores this function's
// address, so building a record needs no resolved game address.
bool GAME_CALL DefaultParse(std::uint32_t count, void* parameters, void* line, void* script) {
  return Keel::Game::GameFn<bool(std::uint32_t, void*, void*, void*)>(Offsets::DefaultCommandParser)(count, parameters,
                                                                                                     line, script);
}

// One command call: the game's arguments, handed on to the extractor.
struct Call {
  void* parameters;
  void* scriptData;
  void* thisRef;
  void* containingRef;
  void* script;
  void* eventList;
  double* result;
  std::uint32_t* opcodeOffset;

  // The pointers must match the command's parameter table in order, type and number: the extractor
  // is variadic, so the compiler cannot check them. False means the arguments could not be read,
  // and the bodies then return without doing anything.
  template <class... P>
  bool Extract(P*... out) const {
    return reinterpret_cast<ExtractArgsFn>(g_GameBase + Offsets::ExtractArgs)(
        parameters, scriptData, opcodeOffset, thisRef, containingRef, script, eventList, out...);
  }
};

// The game calls commands on its own thread: nothing may leave them but `true`.
template <void (*Body)(const Call&)>
bool GAME_CALL Execute(void* parameters, void* scriptData, void* thisRef, void* containingRef, void* script,
                       void* eventList, double* result, std::uint32_t* opcodeOffset) {
  // The body is a template argument because the game stores a bare function pointer with no room
  // for context; each command thus gets its own function with the game's signature. True is
  // returned even when a body gave up early, so failure shows only in what the body printed.
  try {
    Body(Call{parameters, scriptData, thisRef, containingRef, script, eventList, result, opcodeOffset});
  } catch (...) {
  }
  return true;
}

// Each row is type name, type id, optional flag. The tables sit at namespace scope because a
// ScriptCommand keeps just a pointer to its table, which must outlive the record.
constexpr ScriptParameter kOneString[] = {{"String", 0, 0}};
constexpr ScriptParameter kOneInt[] = {{"Int", 1, 0}};
constexpr ScriptParameter kTwoInts[] = {{"Int", 1, 0}, {"Int", 1, 0}};
constexpr ScriptParameter kIntOptionalInt[] = {{"Int", 1, 0}, {"Int", 1, 1}};
constexpr ScriptParameter kTwoIntsTwoOptional[] = {{"Int", 1, 0}, {"Int", 1, 0}, {"Int", 1, 1}, {"Int", 1, 1}};

// N is deduced from the array, so the stored count cannot drift from the table:
// kTwoIntsTwoOptional gives 4. The fields not set here stay zero, and AddCommand later fills in
// the opcode and the parser.
template <std::size_t N>
ScriptCommand Command(const char* name, ExecuteFn execute, const ScriptParameter (&parameters)[N]) {
  ScriptCommand c{};
  c.longName = name;
  c.shortName = "";
  c.helpText = "";
  c.parameterCount = static_cast<std::uint16_t>(N);
  c.parameters = parameters;
  c.execute = execute;
  return c;
}
// For commands without arguments: the parameter count stays 0 and the table pointer null.
ScriptCommand Command(const char* name, ExecuteFn execute) {
  ScriptCommand c{};
  c.longName = name;
  c.shortName = "";
  c.helpText = "";
  c.execute = execute;
  return c;
}

// --- plug-in commands ---
void PrintText(const Call& call) {
  char text[512] = {};
  if (!call.Extract(text)) return;
  // The text is passed as an argument and not as the format, so a percent sign typed by the user
  // is printed as it stands.
  Print("Message: %s", text);
}
void PrintInt(const Call& call) {
  std::int32_t value = 0;
  if (!call.Extract(&value)) return;
  Print("Arg value is %i", value);
}
void GetCell(const Call& call) {
  // Without a calling reference there is nothing to read; the result is left untouched in that
  // case.
  if (call.thisRef == nullptr) return;
  void* parent = nullptr;
  // The pointer is copied out bytewise from a fixed offset in the game's object, which needs no
  // declaration of the game's type.
  std::memcpy(&parent, static_cast<const std::uint8_t*>(call.thisRef) + 0x80, sizeof parent);
  // The last argument, 0, asks for a pointer-style cast: an object of another type gives null,
  // tested below, instead of an exception.
  auto cast = reinterpret_cast<DynamicCastFn>(g_GameBase + Offsets::GameDynamicCast);
  void* cell = cast(parent, 0, reinterpret_cast<const void*>(g_GameBase + Offsets::RefrTypeDescriptor),
                    reinterpret_cast<const void*>(g_GameBase + Offsets::FormTypeDescriptor), 0);
  if (cell != nullptr) {
    std::uint32_t formId = 0;
    std::memcpy(&formId, static_cast<const std::uint8_t*>(cell) + 0x10, sizeof formId);
    Print("Cell: %08x", formId);
  }
  // The result is set to 0 whether or not a cell was found; the form id is reported only as
  // console text, for example 0x1A2B as 00001a2b.
  if (call.result != nullptr) *call.result = 0;
}
// Takes its own access to the container when the job runs, since the container may be absent by
// then even if it existed when the command was typed. The answer of RaiseLocalPlayerRebirth is
// dropped.
void RebirthJob() {
  Hly::DependencyContainer::Access access;
  if (Hly::DependencyContainer* root = access.Get(); root != nullptr) RaiseLocalPlayerRebirth(root->Events);
}
void Rebirth(const Call&) {
  Keel::Core::Log(Keel::Core::kLogDefault, "Resurrecting player");
  Keel::Core::UeJobQueue::Instance().Post(&RebirthJob);
}

// --- overlay commands ---
constexpr const char* kNoBrowser =
    "Not sent: no browser exists. A MOD creates one; the SDK test mod does it from its web UI key. CefStart only runs "
    "the loop.";
constexpr const char* kNothingToProbe =
    "Nothing to probe: a surface exists only once a browser has painted one. A MOD creates the browser; the SDK test "
    "mod does it from its web UI key.";

// Holds a reference and a raw handle, so it is valid only while OverlayCommand's access object is
// in scope; bodies must not keep it.
struct Overlay {
  Hly::HalyardCefBridge& bridge;
  void* handle;
};

// The overlay's state when the command runs: unavailable is said, no handle is silent.
template <void (*Body)(const Call&, Overlay&)>
void OverlayCommand(const Call& call) {
  // Declared first so that it lives until Body has returned, covering each use of root, the bridge
  // and the handle.
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  if (root == nullptr) return;
  Hly::HalyardCefBridge& bridge = root->Overlay;
  if (const std::int32_t status = bridge.Status(); status != HalyardCefStatus_Ok) {
    Print("CEF is unavailable: %ls", CefStatusText(status));
    return;
  }
  if (bridge.Handle() == 0 || !bridge.LibraryUsable()) return;
  Overlay overlay{bridge, reinterpret_cast<void*>(bridge.Handle())};
  Body(call, overlay);
}

// Both done and kNoBrowser are used as the format string itself, so neither may contain a percent
// sign. NoBrowser is picked out before the general branch because its text tells the user how to
// get a browser.
void PrintSent(std::int32_t status, const char* done) {
  if (status == HalyardCefStatus_Ok) {
    Print(done);
  } else if (status == HalyardCefStatus_NoBrowser) {
    Print(kNoBrowser);
  } else {
    Print("Not sent: %ls", CefStatusText(status));
  }
}

// Maps a button number to its bit in the bridge's mask. A button without a bit, negative ones
// included, gives 0, so setting or clearing it leaves the mask as it was.
std::uint32_t ButtonBit(std::int32_t button) {
  switch (button) {
    case 0: return 16;
    case 1: return 32;
    case 2: return 64;
    default: return 0;  // buttons above 2 carry no flag
  }
}

// x, y, optional button, optional click count (1 unless given).
struct MouseArguments {
  std::int32_t x = 0, y = 0, button = 0, clicks = 1;
};
// The initial values in MouseArguments serve as the defaults for omitted arguments: "CefMouseClick
// 10 20" means button 0, one click.
bool ReadMouse(const Call& call, MouseArguments& m) { return call.Extract(&m.x, &m.y, &m.button, &m.clicks); }

// Any non-zero number shows the overlay; 0 hides it.
void CefOverlay(const Call& call, Overlay& o) {
  std::int32_t visible = 0;
  if (!call.Extract(&visible)) return;
  HalyardCefDebug_SetOverlayVisible(o.handle, visible != 0);
  Print(visible != 0 ? "CEF overlay shown" : "CEF overlay hidden");
}
// Registered straight through Execute and not through Cef, so it still reaches the managed side
// when CEF is unavailable or has no handle.
void CefManagedState(const Call&) {
  Hly::DependencyContainer::Access access;
  if (Hly::DependencyContainer* root = access.Get(); root != nullptr) root->Entry.CefState();
}
void CefVerifyTexture(const Call&, Overlay& o) {
  Print(HalyardCefDebug_VerifyTextureSeam(o.handle) ? "seam check PASSED" : "seam check FAILED; see UE4SS.log");
}
void CefPresentNone(const Call&, Overlay& o) {
  HalyardCefDebug_PresentNone(o.handle);
  Print("overlay restored to its own texture");
}
void CefStart(const Call&, Overlay& o) {
  Print(HalyardCefDebug_StartLoop(o.handle) ? "CEF loop started" : "CEF loop failed to start; see UE4SS.log");
}
void CefStop(const Call&, Overlay& o) {
  HalyardCefDebug_StopLoop(o.handle);
  Print("CEF loop stopped");
}
void CefPresentBrowser(const Call&, Overlay& o) {
  Print(HalyardCefDebug_PresentBrowser(o.handle) ? "overlay armed" : "overlay could not be armed; see UE4SS.log");
}
void CefMouseMove(const Call& call, Overlay& o) {
  std::int32_t x = 0, y = 0;
  if (!call.Extract(&x, &y)) return;
  PrintSent(HalyardCefDebug_SendMouseMove(o.handle, x, y, o.bridge.Buttons), "moved");
}
// Sends a move to the point, then a press (false) and a release (true). Only the status of the
// release is reported. The shared mask is left alone because the button is up again at the end.
void CefMouseClick(const Call& call, Overlay& o) {
  MouseArguments m;
  if (!ReadMouse(call, m)) return;
  HalyardCefDebug_SendMouseMove(o.handle, m.x, m.y, o.bridge.Buttons);
  HalyardCefDebug_SendMouseButton(o.handle, m.x, m.y, m.button, false, m.clicks, o.bridge.Buttons);
  PrintSent(HalyardCefDebug_SendMouseButton(o.handle, m.x, m.y, m.button, true, m.clicks, o.bridge.Buttons), "clicked");
}
void CefMouseDown(const Call& call, Overlay& o) {
  MouseArguments m;
  if (!ReadMouse(call, m)) return;
  // The pointer is moved to the point before the button event, with the mask as it was before the
  // press.
  HalyardCefDebug_SendMouseMove(o.handle, m.x, m.y, o.bridge.Buttons);
  const std::int32_t status =
      HalyardCefDebug_SendMouseButton(o.handle, m.x, m.y, m.button, false, m.clicks, o.bridge.Buttons);
  PrintSent(status, "pressed");
  // The bit is added after the event is sent, so the press carries the old mask and later events
  // the new one. With an empty mask, pressing button 0 sends 0, and a following CefMouseMove sends
  // 16 until CefMouseUp clears it.
  o.bridge.Buttons |= ButtonBit(m.button);
}
void CefMouseUp(const Call& call, Overlay& o) {
  MouseArguments m;
  if (!ReadMouse(call, m)) return;
  HalyardCefDebug_SendMouseMove(o.handle, m.x, m.y, o.bridge.Buttons);
  const std::int32_t status =
      HalyardCefDebug_SendMouseButton(o.handle, m.x, m.y, m.button, true, m.clicks, o.bridge.Buttons);
  PrintSent(status, "released");
  // Cleared after sending, so the release event still carries the button's own bit. Other held
  // buttons keep theirs: 16|64 becomes 64 when button 0 is released.
  o.bridge.Buttons &= ~ButtonBit(m.button);
}
void CefMouseWheel(const Call& call, Overlay& o) {
  std::int32_t x = 0, y = 0, vertical = 0, horizontal = 0;
  if (!call.Extract(&x, &y, &vertical, &horizontal)) return;
  // The console takes vertical before horizontal, so the commonly used one can be given alone; the
  // call takes them the other way round.
  PrintSent(HalyardCefDebug_SendMouseWheel(o.handle, x, y, horizontal, vertical, 0), "wheeled");
}
void CefType(const Call& call, Overlay& o) {
  char text[512] = {};
  if (!call.Extract(text)) return;
  const std::int32_t status = HalyardCefDebug_SendText(o.handle, text);
  // Here this status means the text itself was refused, so it is caught before PrintSent, which
  // would print the general wording for it.
  if (status == HalyardCefStatus_LayoutUnusable) {
    Print("Refused: that text needs a surrogate pair, which cannot be delivered whole.");
  } else {
    PrintSent(status, "typed");
  }
}
void CefKey(const Call& call, Overlay& o) {
  std::int32_t key = 0, modifiers = 0;
  if (!call.Extract(&key, &modifiers)) return;
  PrintSent(HalyardCefDebug_SendKey(o.handle, key, static_cast<std::uint32_t>(modifiers)), "sent");
}
void CefFocus(const Call& call, Overlay& o) {
  std::int32_t focused = 0;
  if (!call.Extract(&focused)) return;
  // The browser or game message is printed only once the change was accepted, so the console does
  // not claim a focus that was refused.
  if (!HalyardCefDebug_SetFocused(o.handle, focused != 0)) {
    Print("focus refused; there is no player controller yet");
  } else {
    Print(focused != 0 ? "the mouse belongs to the browser" : "the mouse belongs to the game");
  }
}
// The texel bytes lie in blue, green, red, alpha order, hence the indices 2, 1, 0, 3: bytes 10,
// 20, 30, 255 print as R=30 G=20 B=10 A=255. Taking r by reference matters: callers fill it in the
// same call expression, and a copy could be made before the probe ran.
void PrintProbe(std::int32_t status, const SurfaceProbeResult& r) {
  if (status == HalyardCefStatus_Ok) {
    Print("Pixel (%d,%d): R=%u G=%u B=%u A=%u", r.x, r.y, static_cast<unsigned>(r.texel[2]),
          static_cast<unsigned>(r.texel[1]), static_cast<unsigned>(r.texel[0]), static_cast<unsigned>(r.texel[3]));
  } else if (status == HalyardCefStatus_NoBrowser) {
    Print(kNothingToProbe);
  } else {
    Print("Probe failed: %ls", CefStatusText(status));
  }
}
void CefProbe(const Call&, Overlay& o) {
  SurfaceProbeResult r{};
  PrintProbe(HalyardCefDebug_ProbeSurfaceCentre(o.handle, &r), r);
}
void CefProbeAt(const Call& call, Overlay& o) {
  std::int32_t x = 0, y = 0;
  if (!call.Extract(&x, &y)) return;
  SurfaceProbeResult r{};
  PrintProbe(HalyardCefDebug_ProbeSurface(o.handle, x, y, &r), r);
}
void CefStats(const Call&, Overlay& o) {
  HalyardCefDebug_LogStats(o.handle);
  Print("stats written to UE4SS.log");
}
void CefRefreshSize(const Call&, Overlay& o) {
  Print(HalyardCefDebug_RefreshViewSize(o.handle) ? "asked the browser to look at its size again" : "no browser to ask");
}
void CefInvalidate(const Call&, Overlay& o) {
  Print(HalyardCefDebug_InvalidatePage(o.handle) ? "damaged the page" : "no browser to damage");
}
void CefRehide(const Call&, Overlay& o) {
  Print(HalyardCefDebug_RehidePage(o.handle) ? "hid and showed the page" : "no browser to hide");
}
void CefSlot(const Call&, Overlay& o) {
  HalyardCefDebug_LogWidgetSlot(o.handle);
  Print("viewport slot and arrangement written to UE4SS.log");
}
void CefPlace(const Call& call, Overlay& o) {
  std::int32_t index = 0;
  if (!call.Extract(&index)) return;
  // The call returns how many placements there are, and the index is judged against that
  // afterwards. With 3 placements, 0 to 2 are reported as applied, while 3 or -1 get the message
  // with the valid range.
  const std::int32_t count = HalyardCefDebug_SetNamedPlacement(o.handle, static_cast<std::uint32_t>(index));
  if (index >= 0 && index < count) {
    Print("placement %d of %d applied", index, count);
  } else {
    Print("no placement %d; there are %d, numbered from 0", index, count);
  }
}
void CefSurface(const Call& call, Overlay& o) {
  std::int32_t width = 0, height = 0;
  if (!call.Extract(&width, &height)) return;
  HalyardCefDebug_SetDrawnSize(o.handle, width, height);
  Print("drawn size %dx%d", width, height);
}
void CefResizeDelay(const Call& call, Overlay& o) {
  std::int32_t milliseconds = 0;
  if (!call.Extract(&milliseconds)) return;
  HalyardCefDebug_SetResizeDelay(o.handle, milliseconds);
  // A negative delay is reported as off; 0 counts as on.
  Print(milliseconds < 0 ? "resize simulator off" : "resize simulator on");
}

// Nests the two wrappers with Execute outermost, so an exception thrown while OverlayCommand
// checks the bridge is caught as well as one from the body.
template <void (*Body)(const Call&, Overlay&)>
constexpr ExecuteFn Cef() {
  return &Execute<&OverlayCommand<Body>>;
}

}  // namespace

// The texts are wide, which is why callers print them with %ls. There is no entry for success:
// callers branch on Ok before asking for a text, and an unlisted number gets the default.
const hly_wchar* CefStatusText(std::int32_t status) {
  switch (status) {
    case 1: return HLY_W("the arguments were refused");
    case 2: return HLY_W("the CEF runtime is not installed");
    case 3: return HLY_W("the CEF library is present but would not load");
    case 4: return HLY_W("the HalyardCef library is missing an entry point this mod needs");
    case 5: return HLY_W("the operation failed; see UE4SS.log");
    case 6: return HLY_W("a browser did not confirm its close");
    case 7: return HLY_W("there is no browser");
    case 8: return HLY_W("the engine layout was never handed over");
    default: return HLY_W("unrecognised CEF status");
  }
}

bool RaiseLocalPlayerRebirth(const Keel::GameEvents::NativeMappedEventManager& events) {
  // Without the player's pawn there is nobody to bring back; the look-up has said why.
  RC::Unreal::UObject* pawn = Hly::State::GetLocalPlayerPawn();
  if (pawn == nullptr) return false;
  // The record lives on this stack frame and is handed over by address, so it is good only for the
  // duration of the call. The event id must name the same type as the record.
  const Keel::GameEvents::CharacterRebirthEvent record{pawn};
  return events.InvokeInGameIfApplicableNoCtx(Keel::GameEvents::EventTypeId<Keel::GameEvents::CharacterRebirthEvent>(),
                                              &record);
}

// Registration order fixes the opcodes. With the game's 370 entries copied, Print gets 0x1000 +
// 370 = 0x1172 and PrintInt 0x1173; inserting a command shifts the opcodes of those added after
// it.
void UtilsCommandsRegistration::Register(CommandsRegistry& registry) {
  registry.AddCommand(Command("Print", &Execute<&PrintText>, kOneString));
  registry.AddCommand(Command("PrintInt", &Execute<&PrintInt>, kOneInt));
}

void CellCommandsRegistration::Register(CommandsRegistry& registry) {
  registry.AddCommand(Command("GetCell", &Execute<&GetCell>));
}

void PlayerCommandsRegistration::Register(CommandsRegistry& registry) {
  registry.AddCommand(Command("Rebirth", &Execute<&Rebirth>));
}

// The parameter table given here must agree with what the body extracts, so change both together.
// Commands without a table must not call Extract with outputs.
void CefCommandsRegistration::Register(CommandsRegistry& registry) {
  registry.AddCommand(Command("CefOverlay", Cef<&CefOverlay>(), kOneInt));
  registry.AddCommand(Command("CefManagedState", &Execute<&CefManagedState>));
  registry.AddCommand(Command("CefVerifyTexture", Cef<&CefVerifyTexture>()));
  registry.AddCommand(Command("CefPresentNone", Cef<&CefPresentNone>()));
  registry.AddCommand(Command("CefStart", Cef<&CefStart>()));
  registry.AddCommand(Command("CefStop", Cef<&CefStop>()));
  registry.AddCommand(Command("CefPresentBrowser", Cef<&CefPresentBrowser>()));
  registry.AddCommand(Command("CefMouseMove", Cef<&CefMouseMove>(), kTwoInts));
  registry.AddCommand(Command("CefMouseClick", Cef<&CefMouseClick>(), kTwoIntsTwoOptional));
  registry.AddCommand(Command("CefMouseDown", Cef<&CefMouseDown>(), kTwoIntsTwoOptional));
  registry.AddCommand(Command("CefMouseUp", Cef<&CefMouseUp>(), kTwoIntsTwoOptional));
  registry.AddCommand(Command("CefMouseWheel", Cef<&CefMouseWheel>(), kTwoIntsTwoOptional));
  registry.AddCommand(Command("CefType", Cef<&CefType>(), kOneString));
  registry.AddCommand(Command("CefKey", Cef<&CefKey>(), kIntOptionalInt));
  registry.AddCommand(Command("CefFocus", Cef<&CefFocus>(), kOneInt));
  registry.AddCommand(Command("CefProbe", Cef<&CefProbe>()));
  registry.AddCommand(Command("CefProbeAt", Cef<&CefProbeAt>(), kTwoInts));
  registry.AddCommand(Command("CefStats", Cef<&CefStats>()));
  registry.AddCommand(Command("CefRefreshSize", Cef<&CefRefreshSize>()));
  registry.AddCommand(Command("CefInvalidate", Cef<&CefInvalidate>()));
  registry.AddCommand(Command("CefRehide", Cef<&CefRehide>()));
  registry.AddCommand(Command("CefSlot", Cef<&CefSlot>()));
  registry.AddCommand(Command("CefPlace", Cef<&CefPlace>(), kOneInt));
  registry.AddCommand(Command("CefSurface", Cef<&CefSurface>(), kTwoInts));
  registry.AddCommand(Command("CefResizeDelay", Cef<&CefResizeDelay>(), kOneInt));
}

// The order of this list is the order in which the constructor runs the registrations, and so
// decides which opcodes each group receives.
std::vector<std::unique_ptr<CommandsRegistrationBase>> MakeCommandRegistrations() {
  std::vector<std::unique_ptr<CommandsRegistrationBase>> registrations;
  registrations.push_back(std::make_unique<UtilsCommandsRegistration>());
  registrations.push_back(std::make_unique<CellCommandsRegistration>());
  registrations.push_back(std::make_unique<PlayerCommandsRegistration>());
  registrations.push_back(std::make_unique<CefCommandsRegistration>());
  return registrations;
}

CommandsRegistry::CommandsRegistry(std::vector<std::unique_ptr<CommandsRegistrationBase>> registrations) {
  // The copy must come before the registrations: assign replaces the whole vector, and opcodes are
  // counted from its size. Without a game image the table starts empty and the plug-in's commands
  // begin at 0x1000.
  if (g_GameBase != 0) {
    const auto* first = reinterpret_cast<const ScriptCommand*>(g_GameBase + Offsets::FirstScriptCommand);
    commands_.reserve(kGameCommandCount);
    commands_.assign(first, first + kGameCommandCount);
  } else {
    Keel::Core::Log(Keel::Core::kLogError, "[CommandsRegistry] Failed to get first script command address.");
  }
  for (auto& registration : registrations) registration->Register(*this);
  registrations.clear();
}

// Any opcode in the entry is overwritten by base plus position, while the copied game records keep
// their own. Appending can move the vector's storage, so a pointer obtained from Get or the
// vector's data must not be held across this call.
void CommandsRegistry::AddCommand(ScriptCommand entry) {
  entry.opcode = baseOpcode_ + static_cast<std::uint32_t>(commands_.size());
  if (entry.parse == nullptr) entry.parse = &DefaultParse;
  commands_.push_back(entry);
}

}  // namespace Keel::Commands
