/*
 * Saves an entity's layer as a JSON object holding one number and reads it back.
 */
#include "server/replication/sync/save_layer_component.hpp"

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Api::ECS::Components {

void SaveLayerComponent::WriteSave(Core::JsonWriter& writer) const {
  writer.writeStartObject();
  // The enumerator's number is what gets stored, Area as 2, so renumbering the enum changes what
  // existing saves mean.
  writer.writeNumber("Layer", static_cast<std::int32_t>(Layer));
  writer.writeEndObject();
}

void SaveLayerComponent::ReadSave(const Core::JsonElement& reader) {
  if (!reader.isObject()) (void)reader.members();  // the reader's wrong-kind error
  if (const auto layer = reader.tryGetProperty("Layer")) Layer = static_cast<SaveLayer>(layer->getInt32());
}

}  // namespace Halyard::Api::ECS::Components
