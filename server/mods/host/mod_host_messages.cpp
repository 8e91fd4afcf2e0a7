/*
 * Connects mods to the relay's RPC messages and to the loop's interned string table. Registering a
 * handler wraps the raw delegate in a shared object, gives that to the relay and keeps it in rpc_
 * under code and delegate, because removal must present the same object. An incoming message is
 * copied and its handler call queued on the loop's scheduler. The interned string calls instead
 * require the caller to be on the loop thread already.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include <memory>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/relay/relay_server.hpp"
#include "server/replication/interned_strings.hpp"

namespace Halyard::Relay::Server::Mods::Host {

// ---- messages

void ModHostFunctions::AddServerRpcMessageHandler(Mp::RelayMessageCode code, Mp::ServerRpcHandlerDelegate handler) noexcept {
  guardedVoid("AddServerRpcMessageHandler", [&] {
    if (!handler) throw ArgumentNullException("handler");
    std::lock_guard lock(rpcMutex_);
    const auto key = std::make_pair(static_cast<std::uint8_t>(code), handler);
    // Registering the same delegate again for the same code does nothing, so one wrapper exists
    // per pair and a single removal undoes it.
    if (rpc_.contains(key)) return;
    auto* scheduler = &deps_.world->UpdateLoop().Scheduler();
    Core::Logger logger = deps_.logger;
    // The wrapper captures copies of the delegate, scheduler pointer and logger rather than this,
    // so a call that runs later doesn't reach back into the table object or need rpcMutex_.
    auto wrapper = std::make_shared<const ServerRpcHandler>(
        [handler, scheduler, logger](Core::ByteReader& reader, const RelayMessageHeader& header) {
          Mp::NativeServerEventHeader native;
          native.Code = header.Code;
          native.Sender = header.Sender;
          const auto rest = reader.rest();
          // The payload is copied because the queued call may run after the reader's buffer is
          // gone. The shared buffer lives as long as the queued work holds it.
          auto safe = std::make_shared<std::vector<std::uint8_t>>(rest.begin(), rest.end());
          scheduler->Schedule([handler, native, safe, logger](Ecs::CommandBuffer*) {
            // guardedVoid covers only the registration, so the queued call needs its own catch to
            // keep a mod's exception out of the loop.
            try {
              handler(native, safe->empty() ? nullptr : safe->data(), static_cast<std::int32_t>(safe->size()));
            } catch (const std::exception& e) {
              logger.error(e, "Error while calling Rpc handler");
            }
          });
        });
    deps_.relay->AddServerRpcMessageHandler(code, wrapper);
    rpc_.emplace(key, std::move(wrapper));
  });
}

void ModHostFunctions::RemoveServerRpcMessageHandler(Mp::RelayMessageCode code,
                                                     Mp::ServerRpcHandlerDelegate handler) noexcept {
  guardedVoid("RemoveServerRpcMessageHandler", [&] {
    const auto value = static_cast<std::uint8_t>(code);
    // Tested before the lock is taken; the exception ends in guardedVoid, so the mod sees a plain
    // return and the error is only reported.
    if (value < FirstServerRpcCode || value > LastServerRpcCode) {
      throw ArgumentOutOfRangeException("code", "Event code must be between MinServerRpcEvent and MaxServerRpcEvent");
    }
    std::lock_guard lock(rpcMutex_);
    const auto it = rpc_.find(std::make_pair(value, handler));
    if (it == rpc_.end()) {
      deps_.logger.error("Attempted to remove a server RPC handler that was not registered");
      return;
    }
    // This copy keeps the wrapper alive once erase drops the map's reference, so the relay gets
    // the very pointer it was given on registration.
    auto wrapper = it->second;
    rpc_.erase(it);
    deps_.relay->RemoveServerRpcMessageHandler(code, wrapper);
  });
}

void ModHostFunctions::SendToOne(Mp::PlayerIdValue player, std::uint8_t* data, std::int32_t size,
                                 Mp::DeliveryMethodValue delivery) noexcept {
  guardedVoid("SendToOne", [&] {
    // Null data is accepted only with size 0. Negative sizes must be stopped before the cast to
    // size_t, which would turn -1 into a huge length.
    if (size < 0 || (size > 0 && !data)) throw ArgumentOutOfRangeException("size", "The message size must match its data.");
    deps_.relay->SendToOne(PlayerId(player), std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)),
                           static_cast<DeliveryMethod>(delivery));
  });
}

// ---- interned strings (loop)

Mp::ByteFlag ModHostFunctions::TryGetInternedId(NativeString256* value, std::uint32_t* id) noexcept {
  return guarded("TryGetInternedId", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    if (!value || !id) return 0;
    return Mp::toFlag(deps_.world->UpdateLoop().InternedStrings().TryGetIdForWrite(*value, *id));
  });
}

Mp::ByteFlag ModHostFunctions::TryResolveInternedId(std::uint32_t id, NativeString256* value) noexcept {
  // Reset outside the guard, so the caller finds a default string instead of old content even when
  // the work throws before the lookup.
  if (value) *value = NativeString256{};
  return guarded("TryResolveInternedId", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    if (!value) return 0;
    return Mp::toFlag(deps_.world->UpdateLoop().InternedStrings().TryResolve(id, *value));
  });
}

void ModHostFunctions::ReportUnresolvedInternedId(std::uint32_t id) noexcept {
  guardedVoid("ReportUnresolvedInternedId", [&] {
    requireLoopThread();
    deps_.world->UpdateLoop().InternedStrings().ReportUnresolved(id);
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
