// Data-less entity tags of the game.
#pragma once

namespace Halyard::Relay::Common::Corvale::ECS::Tags {

// Marks an entity that crosses a load door (declared for the clients; the server sets it nowhere).
struct LoadDoorTraversalTag {};

// Present on an entity only while the cell hand-off writes its creation message.
struct CorvaleCellHandoffTag {};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Tags
