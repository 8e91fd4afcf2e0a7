/*
 * Collects writes to named globals from any thread and applies them in a recurring engine job.
 * Each name goes through KsrMaterializeGlobal, which looks in the session's map, then in the
 * game's table, and creates a global if both lack it. Conditions that refer to flags by name use
 * the same path, so they and the writes reach the same global.
 */
#include "client/controls/WorldStateControl.h"

#include <cstring>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

const Game::GameFn<void*(std::uint8_t)> kCreateGlobalForm{Offsets::CreateFormInstance};
const Game::GameGlobal<void*> kGlobalRegistry{Offsets::ReferenceCreatorGlobal};
const Game::GameFn<void(void*, void*)> kRegisterGlobal{Offsets::RegisterCreatedForm};
const Game::GameFn<void(void*, const char*, void*)> kRegisterEditorId{Offsets::RegisterGlobalEditorId};

constexpr std::uint8_t kGlobalFormType = 4;
constexpr Game::Field<std::uint32_t> kGlobalFormId{0x10};
constexpr Game::Field<float> kGlobalFloat{0x44};
constexpr std::size_t kSetEditorIdSlot = 54;
constexpr std::size_t kTableBucketSlot = 1;
constexpr std::size_t kTableMatchSlot = 2;
constexpr std::size_t kTableBuckets = 0x10;
constexpr std::uint8_t kFlagCondition = 4;
constexpr std::uint8_t kFormCondition = 1;

void* GlobalsTable() { return reinterpret_cast<void*>(Core::g_GameBase + Offsets::GlobalsByEditorId); }

// The game's own global of that editor id; null when the table has none (or lists it empty).
void* FindGameGlobal(const std::string& name) {
  void* table = GlobalsTable();
  // The table's own virtual functions pick the bucket and compare keys, so the search follows the
  // game's hashing and matching rules.
  const auto bucket = Game::VCall<std::uint32_t>(table, kTableBucketSlot, name.c_str());
  void* const* buckets = *reinterpret_cast<void* const* const*>(static_cast<std::uint8_t*>(table) + kTableBuckets);
  if (buckets == nullptr) return nullptr;
  // A node {next, key, value}.
  for (void* node = buckets[bucket]; node != nullptr; node = static_cast<void**>(node)[0]) {
    void* key = static_cast<void**>(node)[1];
    if (Game::VCall<bool>(table, kTableMatchSlot, name.c_str(), key)) return static_cast<void**>(node)[2];
  }
  return nullptr;
}

// Names come from other players: shown with replacement characters when they are not UTF-8.
std::string Printable(const std::string& name) { return hly::U8(hly::Utf8ToUtf16(name)); }

}  // namespace

WorldStateControl::WorldStateControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& gameFlow)
    : globals_(gameFlow) {
  gate.AddRecurring(jobs_.Job([](WorldStateControl& self) { self.KsrApplyGlobals(); }));
}

// Repeated writes to one name are all kept and applied in the order they came, so the last one
// wins.
void WorldStateControl::SetGlobal(std::string name, float value) {
  std::lock_guard lock(lock_);
  pending_.push_back({std::move(name), value});
}

void WorldStateControl::KsrApplyGlobals() {
  // Cleared before the swap because its contents become pending_; leftovers would be applied again
  // on the next frame. Swapping also keeps the lock short and reuses both buffers.
  working_.clear();
  {
    std::lock_guard lock(lock_);
    pending_.swap(working_);
  }
  for (const Write& write : working_) {
    // A name that gives no global loses its write, and the rest still go through.
    void* global = KsrMaterializeGlobal(write.Name);
    if (global == nullptr) {
      Core::Log(Core::kLogError, "[WorldState] Could not resolve or materialize global '{}'", Printable(write.Name));
      continue;
    }
    kGlobalFloat.Write(global, write.Value);
    Core::Log(Core::kLogDefault, "[WorldState] {} = {} (formId=0x{:08X})", Printable(write.Name), write.Value,
              kGlobalFormId.Read(global));
  }
}

void* WorldStateControl::KsrMaterializeGlobal(const std::string& name) {
  auto& known = globals_.Get();
  if (auto it = known.find(name); it != known.end()) return it->second;
  if (void* game = FindGameGlobal(name)) {
    known.emplace(name, game);
    return game;
  }
  void* global = kCreateGlobalForm(kGlobalFormType);
  if (global == nullptr) return nullptr;
  // The engine gets the key stored in the map, not the caller's string, which may be gone soon.
  // Map nodes do not move on a rehash, so the pointer holds as long as the entry does.
  const std::string& stored = known.emplace(name, global).first->first;
  Game::VCall<void>(global, kSetEditorIdSlot, stored.c_str());
  kRegisterGlobal(*kGlobalRegistry, global);
  kRegisterEditorId(GlobalsTable(), stored.c_str(), global);
  Core::Log(Core::kLogDefault, "[WorldState] Materialized global '{}' formId=0x{:08X}", Printable(name),
            kGlobalFormId.Read(global));
  return global;
}

// A condition of kind 4 becomes kind 1 with the global's form id as its parameter, so a second
// pass skips it. A flag nobody has set yet gets its global created here; false means that creation
// failed.
bool WorldStateControl::ResolveConditionFlags(std::vector<Game::ConditionSpec>& conditions) {
  for (Game::ConditionSpec& condition : conditions) {
    if (condition.Kind != kFlagCondition) continue;
    void* global = KsrMaterializeGlobal(condition.FlagName);
    if (global == nullptr) {
      Core::Log(Core::kLogError, "[WorldState] Condition references flag '{}', which has no global",
                Printable(condition.FlagName));
      return false;
    }
    condition.Kind = kFormCondition;
    condition.Parameter = kGlobalFormId.Read(global);
  }
  return true;
}

}  // namespace Keel::Control
