// The save form of SpawnerStateComponent: {"area": text, "levelOffset": number, "state": number}.
// The area is plain text without its form, so loading rebuilds it, preferring UTF-16.
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/components_ii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {

using ::Quenby::Native::Container::NativeString256;

void SpawnerStateComponent::WriteSave(Core::JsonWriter& writer) const {
  writer.writeStartObject();
  writer.writeString(AreaKey, _area.Value.ToManaged());
  writer.writeNumber(LevelOffsetKey, _levelOffset);
  writer.writeNumber(StateKey, static_cast<std::int32_t>(_state));
  writer.writeEndObject();
}

// Every key is required and everything is read before anything is stored, so a failed load leaves
// the component as it was. The values then go through the setters: a changed field is marked
// dirty, an unchanged one stays clean. Any state byte loads, as the wire accepts any: a spawner in
// a state this version does not know must still come back from its own save. An area held as
// UTF-8 that is too long for UTF-16 comes back as UTF-8.
void SpawnerStateComponent::ReadSave(const Core::JsonElement& reader) {
  const NativeString256 areaText = ::Halyard::Relay::ComponentSupport::textFromSave(reader.getProperty(AreaKey), true);
  const std::int32_t levelOffset = reader.getProperty(LevelOffsetKey).getInt32();
  const auto state = static_cast<Values::SpawnState>(reader.getProperty(StateKey).getByte());

  Area(::Halyard::Api::Idents::AreaId(areaText));
  LevelOffset(levelOffset);
  State(state);
}

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
