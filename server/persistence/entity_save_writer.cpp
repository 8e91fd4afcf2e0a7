#include "server/persistence/entity_save_writer.hpp"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "native/errors.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

constexpr std::string_view kZeroId = "00000000000000000000000000000000";

struct PairHash {
  std::size_t operator()(const std::pair<std::uint8_t, const void*>& key) const noexcept {
    return std::hash<const void*>{}(key.second) * 31u + key.first;
  }
};

}  // namespace

std::int32_t SaveTypeDictionary::AddName(std::string_view name) {
  const auto [it, added] = index_.try_emplace(std::string(name), static_cast<std::int32_t>(names_.size()));
  if (added) names_.emplace_back(name);
  return it->second;
}

SaveTypeDictionary SaveTypeDictionary::FromNames(std::vector<std::string> names) {
  SaveTypeDictionary table;
  table.index_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!table.index_.try_emplace(names[i], static_cast<std::int32_t>(i)).second) {
      throw InvalidOperationException("Type dictionary contains the name '" + names[i] + "' more than once.");
    }
  }
  table.names_ = std::move(names);
  return table;
}

const std::string* SaveTypeDictionary::NameAt(std::int64_t index) const noexcept {
  if (index < 0 || static_cast<std::uint64_t>(index) >= names_.size()) return nullptr;
  return &names_[static_cast<std::size_t>(index)];
}

void SaveWriteContext::WriteEntityRef(Core::JsonWriter& writer, std::optional<Ecs::Entity> target) {
  if (!target || !target->Store() || !target->IsAlive()) {
    writer.writeStringValue(kZeroId);
    return;
  }
  const std::optional<PersistentId> id = persistentIdOf(*target);
  if (!id) {
    writer.writeStringValue(kZeroId);
    diagnostics_->Report({SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedNonPersistedReference, std::nullopt,
                          target->Id, std::nullopt});
    return;
  }
  const std::optional<SavePartition> partition = resolver_->Resolve(*target, nullptr);
  if (partition && isVisibleFrom(*partition, partition_)) {
    writer.writeStringValue(persistentIdText(*id));
    return;
  }
  writer.writeStringValue(kZeroId);
  diagnostics_->Report(
      {SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedCrossLayerReference, id, target->Id, std::nullopt});
}

SaveWriteResult EntitySaveWriter::Write(std::span<const EntityToSave> entities, Core::JsonWriter& writer,
                                        const SavePartition& partition) const {
  requireOwnerThread(*world_);
  SaveDiagnosticCollector diagnostics;
  SaveWriteContext context(diagnostics, *resolver_, partition);
  SaveTypeDictionary types;
  const std::vector<const ISavableComponentJob*>& jobs = jobs_->Jobs();
  const std::size_t words = (jobs.size() + 63) / 64;

  // Archetype names by id: unknown until first asked, then the name's type index or unnamed.
  std::array<std::optional<std::optional<std::string>>, 256> names;
  std::vector<ArchetypeLayout> layouts;
  // (archetype id, job mask) -> layout; (archetype id, store archetype) -> layout, the fast path:
  // one store archetype always carries the same jobs.
  std::map<std::pair<std::uint8_t, std::vector<std::uint64_t>>, std::size_t> bySet;
  std::unordered_map<std::pair<std::uint8_t, const void*>, std::size_t, PairHash> byStoreArchetype;

  struct Selected {
    const EntityToSave* Entity;
    std::size_t Layout;
  };
  std::vector<Selected> selected;
  selected.reserve(entities.size());
  std::vector<std::uint64_t> mask(words);

  for (const EntityToSave& item : entities) {
    auto& name = names[item.Archetype.Value];
    if (!name) {
      std::string text;
      name.emplace(world_->TryGetArchetypeName(item.Archetype, text) ? std::optional<std::string>(std::move(text))
                                                                     : std::nullopt);
    }
    if (!*name) {
      diagnostics.Report({SaveDiagnosticPhase::Write, SaveDiagnosticCode::UnnamedArchetype,
                          persistentIdOf(item.Entity), item.Entity.Id, std::nullopt});
      continue;
    }
    const std::pair<std::uint8_t, const void*> fastKey{item.Archetype.Value, &item.Entity.GetArchetype()};
    auto fast = byStoreArchetype.find(fastKey);
    if (fast == byStoreArchetype.end()) {
      std::fill(mask.begin(), mask.end(), 0);
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j]->Has(item.Entity)) mask[j / 64] |= 1ull << (j % 64);
      }
      auto [set, added] = bySet.try_emplace({item.Archetype.Value, mask}, layouts.size());
      if (added) {
        ArchetypeLayout layout;
        layout.ArchetypeIndex = types.AddName(**name);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
          if (!(mask[j / 64] >> (j % 64) & 1)) continue;
          layout.Entries.push_back(jobs[j]);
          layout.EntryIndices.push_back(types.AddName(jobs[j]->SaveName()));
        }
        layouts.push_back(std::move(layout));
      }
      fast = byStoreArchetype.emplace(fastKey, set->second).first;
    }
    selected.push_back({&item, fast->second});
  }

  writer.writeStartObject();
  writer.writeNumber("layer", static_cast<std::int32_t>(partition.Layer));
  writer.writeNumber("version", 1);
  writer.writeStartArray("types");
  for (const std::string& name : types.Names()) writer.writeStringValue(name);
  writer.writeEndArray();
  writer.writeStartArray("entities");
  for (const Selected& each : selected) {
    const Ecs::Entity& entity = each.Entity->Entity;
    PersistentIdComponent id;
    if (!entity.TryGetComponent(id)) {
      throw InvalidOperationException("Entity " + std::to_string(entity.Id) +
                                      " has no PersistentIdComponent; only persisted entities are savable.");
    }
    const ArchetypeLayout& layout = layouts[each.Layout];
    writer.writeStartObject();
    writer.writeString("id", persistentIdText(id.Value));
    writer.writeNumber("archetype", layout.ArchetypeIndex);
    writer.writeStartArray("components");
    for (std::size_t i = 0; i < layout.Entries.size(); ++i) {
      const ISavableComponentJob& job = *layout.Entries[i];
      writer.writeStartObject();
      writer.writeNumber("type", layout.EntryIndices[i]);
      writer.writeNumber("version", job.Version());
      writer.writePropertyName("data");
      job.TryWrite(entity, writer, context);
      writer.writeEndObject();
    }
    writer.writeEndArray();
    writer.writeEndObject();
  }
  writer.writeEndArray();
  writer.writeEndObject();
  return {diagnostics.Take(), static_cast<std::int32_t>(selected.size())};
}

}  // namespace Halyard::Relay::Persistence
