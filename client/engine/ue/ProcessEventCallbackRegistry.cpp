/*
 * Fans one pre- and one post-callback held by UE4SS out to two lists of callbacks. The constructor
 * puts a small callable for each side into UE4SS's vectors; on a ProcessEvent it picks the list by
 * its post flag and runs that list in the order of adding. The callables hold a raw pointer to the
 * registry, so they must leave those vectors before the registry dies, which the destructor sees
 * to.
 */
#include "client/engine/ue/ProcessEventCallbackRegistry.h"

#include <algorithm>

namespace Keel {

using RC::Unreal::Hook::StaticStorage;

// After three adds gave ids 1, 2 and 3, Remove(2) leaves order as {0, 2}; the next add takes slot
// 1 again and returns id 2, but runs last because its index goes to the end of order.
std::uint32_t ProcessEventCallbackRegistry::List::Add(ProcessEventCallback callback) {
  std::uint32_t index;
  if (freeSlots.empty()) {
    index = static_cast<std::uint32_t>(slots.size());
    slots.push_back(Slot{std::move(callback), true});
  } else {
    index = freeSlots.back();
    freeSlots.pop_back();
    slots[index] = Slot{std::move(callback), true};
  }
  order.push_back(index);
  return index + 1;
}

// Zero, an unknown id and an id already removed are ignored, so a slot cannot enter freeSlots
// twice and be handed to two callbacks.
void ProcessEventCallbackRegistry::List::Remove(std::uint32_t id) {
  if (id == 0) return;
  const std::uint32_t index = id - 1;
  if (index >= slots.size() || !slots[index].active) return;
  slots[index].active = false;
  slots[index].callback = nullptr;
  std::erase(order, index);
  freeSlots.push_back(index);
}

void ProcessEventCallbackRegistry::List::Dispatch(RC::Unreal::UObject* context, RC::Unreal::UFunction* function,
                                                  void* parms) const {
  for (const std::uint32_t index : order) slots[index].callback(context, function, parms);
}

void ProcessEventCallbackRegistry::Dispatcher::operator()(RC::Unreal::UObject* context,
                                                          RC::Unreal::UFunction* function, void* parms) const {
  (post ? registry->post_ : registry->pre_).Dispatch(context, function, parms);
}

ProcessEventCallbackRegistry::ProcessEventCallbackRegistry() {
  prePosition_ = StaticStorage::ProcessEventPreCallbacks.size();
  RC::Unreal::Hook::RegisterProcessEventPreCallback(Dispatcher{this, false});
  attached_ = true;
  try {
    postPosition_ = StaticStorage::ProcessEventPostCallbacks.size();
    RC::Unreal::Hook::RegisterProcessEventPostCallback(Dispatcher{this, true});
  } catch (...) {
    // The destructor does not run when the constructor throws, so the pre dispatcher has to be
    // taken out here.
    Detach();
    throw;
  }
}

ProcessEventCallbackRegistry::~ProcessEventCallbackRegistry() { Detach(); }

std::uint32_t ProcessEventCallbackRegistry::AddPreCallback(ProcessEventCallback callback) {
  return pre_.Add(std::move(callback));
}
std::uint32_t ProcessEventCallbackRegistry::AddPostCallback(ProcessEventCallback callback) {
  return post_.Add(std::move(callback));
}
void ProcessEventCallbackRegistry::RemovePreCallback(std::uint32_t id) { pre_.Remove(id); }
void ProcessEventCallbackRegistry::RemovePostCallback(std::uint32_t id) { post_.Remove(id); }

void ProcessEventCallbackRegistry::EraseDispatcher(std::vector<RC::Unreal::Hook::ProcessEventCallback>& callbacks) const {
  // By identity, not by the recorded position: other modules may have removed earlier entries.
  auto it = std::find_if(callbacks.begin(), callbacks.end(), [this](const RC::Unreal::Hook::ProcessEventCallback& cb) {
    // target yields null for a callable of another type, which passes over the entries of other
    // owners.
    const Dispatcher* d = cb.target<Dispatcher>();
    return d != nullptr && d->registry == this;
  });
  if (it != callbacks.end()) callbacks.erase(it);
}

void ProcessEventCallbackRegistry::Unregister() {
  if (attached_) {
    EraseDispatcher(StaticStorage::ProcessEventPreCallbacks);
    EraseDispatcher(StaticStorage::ProcessEventPostCallbacks);
    attached_ = false;
  }
}

void ProcessEventCallbackRegistry::Detach() {
  Unregister();
  pre_ = List{};
  post_ = List{};
}

}  // namespace Keel
