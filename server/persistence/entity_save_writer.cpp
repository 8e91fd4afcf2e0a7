/*
 * Turns entities into save JSON in two stages: a capture on the store's owner thread, which takes
 * down ids, layouts and component values, and an encoding that is given only the capture.
 * SlicedCapture gathers records slice by slice, with one column of values per job in use, and
 * Finish hands them over as a SaveCapture. Encode then walks the records and draws the next value
 * from each column. Records and columns are tied by order alone, so both stages must visit the
 * entries alike. EntitySaveWriter::Write and Capture do the same with a single slice.
 */
#include "server/persistence/entity_save_writer.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "native/errors.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

// Written for a reference that resolves to nothing, so that the value is a string in either case.
constexpr std::string_view kZeroId = "00000000000000000000000000000000";

// The text of values a job wrote on the store's thread (jobs without a copy of their own), written
// as it is; indented text takes the place's indentation.
class WrittenValues final : public ISavedValues {
 public:
  void Add(std::string_view json) {
    // In blocks that never move: one text grown by copying would make a late slice of a large
    // capture copy the text of all before it.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < json.size()) {
      blocks_.emplace_back();
      // Reserving at least the text's size keeps the append below from reallocating, which would
      // leave the views in values_ dangling. A text of 300 KiB gets a block of its own size, while
      // a short one opens a block of 256 KiB that later texts share.
      blocks_.back().reserve(std::max(kBlockBytes, json.size()));
    }
    std::string& block = blocks_.back();
    const std::size_t at = block.size();
    block.append(json);
    values_.push_back(std::string_view(block).substr(at, json.size()));
  }
  void Write(std::size_t index, Core::JsonWriter& writer) const override { writer.writeRawValue(values_[index]); }
  // Only the list of views is sized; the length of the texts is not known yet, so blocks are
  // opened as they arrive.
  void Reserve(std::size_t count) override { values_.reserve(values_.size() + count); }

 private:
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  std::deque<std::string> blocks_;  // a deque's growth never moves its strings
  // One view per row, pointing into blocks_. They hold only while a block is appended to within
  // its capacity and never replaced.
  std::vector<std::string_view> values_;
};

[[noreturn]] void throwNoValue(const ISavableComponentJob& job, const Ecs::Entity& entity) {
  throw InvalidOperationException("The save job '" + std::string(job.SaveName()) + "' wrote no value for entity " +
                                  std::to_string(entity.Id) + ".");
}

// The standard library has no hash for pairs. Mixing in the first member lets one address under
// two archetype ids hash differently.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint8_t, const void*>& key) const noexcept {
    return std::hash<const void*>{}(key.second) * 31u + key.first;
  }
};

}  // namespace

std::int32_t SaveTypeDictionary::AddName(std::string_view name) {
  // The current count is offered as the index and taken only if the name is new. After "A" and
  // "B", adding "C" gives 2, and adding "A" again gives 0.
  const auto [it, added] = index_.try_emplace(std::string(name), static_cast<std::int32_t>(names_.size()));
  if (added) names_.emplace_back(name);
  return it->second;
}

SaveTypeDictionary SaveTypeDictionary::FromNames(std::vector<std::string> names) {
  SaveTypeDictionary table;
  table.index_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // AddName accepts a repeat, but here it is refused: every position must stay a distinct type,
    // and index_ can hold only one position per name.
    if (!table.index_.try_emplace(names[i], static_cast<std::int32_t>(i)).second) {
      throw InvalidOperationException("Type dictionary contains the name '" + names[i] + "' more than once.");
    }
  }
  // Moved only after the loop, which still needs the names for its keys and for the error text.
  table.names_ = std::move(names);
  return table;
}

// The wide signed parameter lets a negative or oversized index be tested before it is narrowed.
// The pointer leads into the table itself and is good only while the table stays unchanged.
const std::string* SaveTypeDictionary::NameAt(std::int64_t index) const noexcept {
  if (index < 0 || static_cast<std::uint64_t>(index) >= names_.size()) return nullptr;
  return &names_[static_cast<std::size_t>(index)];
}

PersistentId SaveWriteContext::ResolveEntityRef(std::optional<Ecs::Entity> target) {
  // A missing or dead target is dropped without a diagnostic; only a live one that cannot be
  // referenced is reported.
  if (!target || !target->Store() || !target->IsAlive()) return {};
  // Entities do not change while one save is captured or written: a target's answer holds for it.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(target->Revision)) << 32) |
                            static_cast<std::uint32_t>(target->Id);
  // The key has the revision above the low 32 bits and the id in them, so a reused id with a new
  // revision gets an entry of its own: revision 2 with id 5 gives 0x200000005. The unsigned casts
  // keep a negative number from spreading its sign bits over the other part.
  auto [it, added] = resolvedRefs_.try_emplace(key);
  ResolvedRef& resolved = it->second;
  if (added) {
    resolved.Id = persistentIdOf(*target);
    if (resolved.Id) {
      const std::optional<SavePartition> partition = resolver_->Resolve(*target, nullptr);
      resolved.Visible = partition && isVisibleFrom(*partition, partition_);
    }
  }
  // The answer is cached but the report is not: three references to one entity without an id are
  // reported three times.
  if (!resolved.Id) {
    diagnostics_->Report({SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedNonPersistedReference, std::nullopt,
                          target->Id, std::nullopt});
    return {};
  }
  if (resolved.Visible) return *resolved.Id;
  // Reached for a target without any partition as well as for one in a partition this save may not
  // refer to.
  diagnostics_->Report({SaveDiagnosticPhase::Write, SaveDiagnosticCode::DroppedCrossLayerReference, resolved.Id,
                        target->Id, std::nullopt});
  return {};
}

void SaveWriteContext::WriteEntityRef(Core::JsonWriter& writer, std::optional<Ecs::Entity> target) {
  const PersistentId id = ResolveEntityRef(target);
  if (id.isEmpty()) {
    writer.writeStringValue(kZeroId);
  } else {
    writer.writeStringValue(persistentIdText(id));
  }
}

SaveCapture::SaveCapture() = default;
SaveCapture::SaveCapture(SaveCapture&&) noexcept = default;
SaveCapture& SaveCapture::operator=(SaveCapture&&) noexcept = default;
SaveCapture::~SaveCapture() = default;

// Without a callback nothing is handed on, and the whole text stays in the writer.
void SaveCapture::Encode(Core::JsonWriter& writer) const { Encode(writer, 0, {}); }

void SaveCapture::Encode(Core::JsonWriter& writer, std::size_t pieceBytes,
                         const std::function<void(std::string_view)>& piece) const {
  const auto handOn = [&](std::size_t atLeast) {
    if (!piece || writer.written().size() < atLeast) return;
    // The view leads into the writer's buffer, which is cleared next, so the callback has to use
    // or copy the text before it returns.
    piece(writer.written());
    writer.buffer().clear();
  };
  const Core::JsonWriterOptions& options = writer.options();
  // Values captured as text already carry the indentation and escaping of the capture's options
  // and go in raw, so a writer with other settings would mix two styles in one document.
  if (options.indented != options_.indented || options.escaping != options_.escaping) {
    throw InvalidOperationException("The save capture was made for a writer with other options than this one.");
  }
  // The next unread row of each column. If records 0 and 2 have job 3 and record 1 does not,
  // record 2 takes row 1 of column 3. Being local, these positions let the same capture be encoded
  // again.
  std::vector<std::size_t> next(columns_.size(), 0);
  writer.writeStartObject();
  writer.writeNumber("layer", static_cast<std::int32_t>(layer_));
  writer.writeNumber("version", 1);
  writer.writeStartArray("types");
  for (const std::string& name : types_) writer.writeStringValue(name);
  writer.writeEndArray();
  writer.writeStartArray("entities");
  char id[32];
  for (const Record& record : records_) {
    const Layout& layout = layouts_[record.Layout];
    writer.writeStartObject();
    persistentIdDigits(record.Id, id);
    writer.writeString("id", std::string_view(id, sizeof id));
    writer.writeNumber("archetype", layout.ArchetypeIndex);
    writer.writeStartArray("components");
    for (const Entry& entry : layout.Entries) {
      writer.writeStartObject();
      writer.writeNumber("type", entry.TypeIndex);
      writer.writeNumber("version", entry.Version);
      writer.writePropertyName("data");
      columns_[entry.Column]->Write(next[entry.Column]++, writer);
      writer.writeEndObject();
    }
    writer.writeEndArray();
    writer.writeEndObject();
    // Tested between records only, so a piece can exceed the limit. With a limit of 100 and 70
    // bytes waiting, a record of 60 brings it to 130, and all of it goes out at once. A limit of 0
    // counts as 1, which hands on after each record.
    handOn(std::max<std::size_t>(pieceBytes, 1));
  }
  writer.writeEndArray();
  writer.writeEndObject();
  // Hands on whatever is left, however short, including the closing brackets.
  handOn(1);
}

SaveWriteResult EntitySaveWriter::Write(std::span<const EntityToSave> entities, Core::JsonWriter& writer,
                                        const SavePartition& partition) const {
  // The capture is complete before the first byte is encoded, so a job that fails throws while the
  // writer is still untouched.
  const SaveCapture capture = Capture(entities, partition, writer.options());
  capture.Encode(writer);
  return capture.Result();
}

SaveCapture EntitySaveWriter::Capture(std::span<const EntityToSave> entities, const SavePartition& partition,
                                      const Core::JsonWriterOptions& options) const {
  SlicedCapture capture(*this, partition, options);
  capture.Add(entities);
  return capture.Finish();
}

struct EntitySaveWriter::SlicedCapture::State {
  State(const EntitySaveWriter& writer, const SavePartition& partition, const Core::JsonWriterOptions& options,
        std::size_t expected)
      : writer(&writer),
        expected(expected),
        context(valueDiagnostics, *writer.resolver_, partition),
        jobs(writer.jobs_->Jobs()),
        mask((jobs.size() + 63) / 64),
        texts(jobs.size(), nullptr),
        fragment(Core::JsonWriterOptions{options.indented, options.escaping, options.maxDepth}) {
    capture.layer_ = partition.Layer;
    capture.options_ = options;
    // One slot per job, null until a selected entity needs it. Encode reaches columns only through
    // layout entries, so the null slots are not touched.
    capture.columns_.resize(jobs.size());
  }

  const EntitySaveWriter* writer;
  std::size_t expected;
  // Selection's diagnostics come before those of the copies, as in one capture of everything.
  SaveDiagnosticCollector selectionDiagnostics, valueDiagnostics;
  // Declared after valueDiagnostics because it is built on it, and members are constructed in the
  // order of declaration.
  SaveWriteContext context;
  SaveTypeDictionary types;
  // A job's position in this list is also its column number and its bit in the mask, so the list
  // must not change while a capture is under way.
  const std::vector<const ISavableComponentJob*>& jobs;
  SaveCapture capture;
  // Archetype names by id: unknown until first asked, then the name's type index or unnamed.
  std::array<std::optional<std::optional<std::string>>, 256> names;
  // (archetype id, job mask) -> layout; (archetype id, store archetype) -> layout, the fast path:
  // one store archetype always carries the same jobs.
  std::map<std::pair<std::uint8_t, std::vector<std::uint64_t>>, std::size_t> bySet;
  std::unordered_map<std::pair<std::uint8_t, const void*>, std::size_t, PairHash> byStoreArchetype;
  // One bit per job in (jobs + 63) / 64 words: 64 jobs take one word, 65 take two. It is reused
  // from entity to entity and therefore cleared before it is filled.
  std::vector<std::uint64_t> mask;
  std::vector<WrittenValues*> texts;  // the columns of jobs without a copy
  Core::JsonWriter fragment;

  // Entity points into the caller's span, so a Selected is good only within one call of add.
  struct Selected {
    const EntityToSave* Entity;
    std::size_t Layout;
  };

  // Works in three steps: find each entity's layout, size the new columns, then copy the values.
  // An exception in the last step can leave a record without all its values, so the capture must
  // not be continued after one.
  void add(std::span<const EntityToSave> entities) {
    requireOwnerThread(*writer->world_);
    std::vector<Selected> selected;
    selected.reserve(entities.size());
    // Remembers the preceding entity's key, so a run of entities of one shape needs no map lookup.
    // The null address marks the start, when there is no preceding entity.
    std::pair<std::uint8_t, const void*> lastKey{0, nullptr};
    std::size_t lastLayout = 0;
    for (const EntityToSave& item : entities) {
      auto& name = names[item.Archetype.Value];
      if (!name) {
        std::string text;
        name.emplace(writer->world_->TryGetArchetypeName(item.Archetype, text) ? std::optional<std::string>(std::move(text))
                                                                               : std::nullopt);
      }
      // An archetype without a name could not be found again by a load, so its entities are left
      // out, with one diagnostic each, and the save goes on.
      if (!*name) {
        selectionDiagnostics.Report({SaveDiagnosticPhase::Write, SaveDiagnosticCode::UnnamedArchetype,
                                     persistentIdOf(item.Entity), item.Entity.Id, std::nullopt});
        continue;
      }
      const std::pair<std::uint8_t, const void*> fastKey{item.Archetype.Value, &item.Entity.GetArchetype()};
      if (fastKey != lastKey || lastKey.second == nullptr) {
        auto fast = byStoreArchetype.find(fastKey);
        if (fast == byStoreArchetype.end()) {
          std::fill(mask.begin(), mask.end(), 0);
          for (std::size_t j = 0; j < jobs.size(); ++j) {
            // Job 70, for example, sets bit 6 of word 1.
            if (jobs[j]->Has(item.Entity)) mask[j / 64] |= 1ull << (j % 64);
          }
          // The number offered is the one the next layout would get, and it is used only for a new
          // set of jobs. Store archetypes that differ only in components no job saves share a
          // layout this way.
          auto [set, added] = bySet.try_emplace({item.Archetype.Value, mask}, capture.layouts_.size());
          if (added) {
            SaveCapture::Layout layout;
            // Names enter the type table at first use, the archetype's before those of its
            // components. The entries follow the order of the job list, which fixes the order of
            // components in every record of this layout.
            layout.ArchetypeIndex = types.AddName(**name);
            for (std::size_t j = 0; j < jobs.size(); ++j) {
              if (!(mask[j / 64] >> (j % 64) & 1)) continue;
              layout.Entries.push_back({types.AddName(jobs[j]->SaveName()), jobs[j]->Version(),
                                        static_cast<std::uint32_t>(j)});
            }
            capture.layouts_.push_back(std::move(layout));
          }
          fast = byStoreArchetype.emplace(fastKey, set->second).first;
        }
        lastKey = fastKey;
        lastLayout = fast->second;
      }
      selected.push_back({&item, lastLayout});
    }

    // Each column in use sized for this slice's records on top of what it holds.
    std::vector<std::size_t> rows(jobs.size(), 0);
    for (const Selected& each : selected) {
      for (const SaveCapture::Entry& entry : capture.layouts_[each.Layout].Entries) ++rows[entry.Column];
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (rows[j] == 0) continue;
      if (!capture.columns_[j]) {
        capture.columns_[j] = jobs[j]->NewSavedValues();
        // Null means the job has no copy form, so its JSON is written during the capture. texts[j]
        // is a plain pointer to the column that columns_ owns, and it later tells the two kinds of
        // job apart.
        if (!capture.columns_[j]) {
          auto text = std::make_unique<WrittenValues>();
          texts[j] = text.get();
          capture.columns_[j] = std::move(text);
        }
        // Sized for the whole partition in this slice's proportion and an eighth more (a slice
        // that holds the scope or another shape besides is short of the rest's proportion), at
        // most all of it; a later slice grows it only past that (as a vector grows: reserving each
        // slice's rows would copy the column at every slice, and a late growth copies it whole).
        std::size_t estimate = rows[j];
        // With 1000 expected, a slice of 100 and 80 rows, the estimate is 80 + 720 * 9 / 8 = 890.
        // With 100 rows it would be 1112, which is cut to 1000.
        if (expected > entities.size() && !entities.empty())
          estimate = std::min(expected, rows[j] + rows[j] * (expected - entities.size()) / entities.size() * 9 / 8);
        capture.columns_[j]->Reserve(estimate);
      }
    }

    if (capture.records_.empty()) capture.records_.reserve(std::max(expected, selected.size()));
    for (const Selected& each : selected) {
      const Ecs::Entity& entity = each.Entity->Entity;
      PersistentIdComponent id;
      // A missing id fails the whole capture, unlike a missing archetype name, which is only
      // reported.
      if (!entity.TryGetComponent(id)) {
        throw InvalidOperationException("Entity " + std::to_string(entity.Id) +
                                        " has no PersistentIdComponent; only persisted entities are savable.");
      }
      capture.records_.push_back({id.Value, static_cast<std::uint32_t>(each.Layout)});
      for (const SaveCapture::Entry& entry : capture.layouts_[each.Layout].Entries) {
        const ISavableComponentJob& job = *jobs[entry.Column];
        ISavedValues& column = *capture.columns_[entry.Column];
        // Either branch must add exactly one row. A missing row would shift all later values of
        // the column to the wrong entities, so a job that yields nothing throws instead of being
        // passed over.
        if (WrittenValues* text = texts[entry.Column]) {
          fragment.reset();
          // Success alone is not enough: the fragment must be complete too, because its text goes
          // into the document raw.
          if (!job.TryWrite(entity, fragment, context) || !fragment.isComplete()) throwNoValue(job, entity);
          text->Add(fragment.written());
        } else if (!job.TryCapture(entity, column, context)) {
          throwNoValue(job, entity);
        }
      }
    }
  }
};

EntitySaveWriter::SlicedCapture::SlicedCapture(const EntitySaveWriter& writer, const SavePartition& partition,
                                               const Core::JsonWriterOptions& options, std::size_t expected)
    : state_(std::make_unique<State>(writer, partition, options, expected)) {}

// Defined here because unique_ptr needs the complete State to delete it.
EntitySaveWriter::SlicedCapture::~SlicedCapture() = default;

void EntitySaveWriter::SlicedCapture::Add(std::span<const EntityToSave> entities) { state_->add(entities); }

// Ends the capture: its contents are moved out of the state, so neither Add nor a second Finish
// may follow.
SaveCapture EntitySaveWriter::SlicedCapture::Finish() {
  State& s = *state_;
  s.capture.types_ = s.types.Names();
  s.capture.diagnostics_ = s.selectionDiagnostics.Take();
  for (SaveDiagnostic& d : s.valueDiagnostics.Take()) s.capture.diagnostics_.push_back(std::move(d));
  return std::move(s.capture);
}

}  // namespace Halyard::Relay::Persistence
