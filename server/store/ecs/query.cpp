/*
 * Works out which archetypes a query covers, from its required components and a filter on tags,
 * components and values. Filter changes raise a version number, and the next GetArchetypes call
 * drops its cached matches when that number differs. Without value conditions the matches are kept
 * and only extended as the store gains archetypes; with them the list is rebuilt on each call, one
 * entry per matching entity. Counting and printing go through the same call, so they refresh these
 * caches too.
 */
#include "server/store/ecs/query.hpp"

#include <algorithm>

namespace Halyard::Relay::Ecs {

std::string SignatureIndexes::ToString(const std::string& prefix) const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string text = prefix + "[";
  for (int32_t i = 0; i < length; ++i) {
    if (i > 0) text += ", ";
    text += schema.components[indexes[i]]->name;
  }
  return text + "]";
}

ComponentTypes ComponentTypesFromSignature(const SignatureIndexes& signature) {
  // Accepts one to six components; an empty signature throws as well.
  if (signature.length < 1 || signature.length > 6) throw IndexOutOfRangeException();
  ComponentTypes types;
  for (int32_t i = 0; i < signature.length; ++i) types.Add(signature.indexes[i]);
  return types;
}

// ---- QueryFilter -------------------------------------------------------------------------------

QueryFilter::QueryFilter() { withoutAnyTags_.Add(TagInfo<Disabled>::Index()); }

// Runs first in each setter, so a frozen filter throws before any field is touched. The new
// version is what makes queries sharing this filter match again.
void QueryFilter::change() {
  if (frozen_) throw InvalidOperationException("QueryFilter was frozen and cannot be changed anymore.");
  ++version_;
}

QueryFilter& QueryFilter::AllTags(const Tags& tags) {
  change();
  allTags_ = tags;
  allTagsCount_ = tags.Count();
  return *this;
}
QueryFilter& QueryFilter::AnyTags(const Tags& tags) {
  change();
  anyTags_ = tags;
  anyTagsCount_ = tags.Count();
  return *this;
}
QueryFilter& QueryFilter::WithoutAllTags(const Tags& tags) {
  change();
  withoutAllTags_ = tags;
  withoutAllTagsCount_ = tags.Count();
  return *this;
}
QueryFilter& QueryFilter::WithoutAnyTags(const Tags& tags) {
  change();
  withoutAnyTags_ = tags;
  // The caller's set replaces the old one, so the default exclusion of Disabled has to be put back
  // while it is in force.
  if (withoutDisabled_) withoutAnyTags_.Add(TagInfo<Disabled>::Index());
  return *this;
}
QueryFilter& QueryFilter::AllComponents(const ComponentTypes& types) {
  change();
  allComponents_ = types;
  allComponentsCount_ = types.Count();
  return *this;
}
QueryFilter& QueryFilter::AnyComponents(const ComponentTypes& types) {
  change();
  anyComponents_ = types;
  anyComponentsCount_ = types.Count();
  return *this;
}
QueryFilter& QueryFilter::WithoutAllComponents(const ComponentTypes& types) {
  change();
  withoutAllComponents_ = types;
  withoutAllComponentsCount_ = types.Count();
  return *this;
}
QueryFilter& QueryFilter::WithoutAnyComponents(const ComponentTypes& types) {
  change();
  withoutAnyComponents_ = types;
  return *this;
}
QueryFilter& QueryFilter::AddValueCondition(std::shared_ptr<ValueCondition> condition) {
  change();
  valueConditions_.push_back(std::move(condition));
  return *this;
}

// Gives a copy that can be changed even if this filter is frozen. The condition objects are held
// by shared pointers, so both filters refer to the same ones.
std::shared_ptr<QueryFilter> QueryFilter::Clone() const {
  auto copy = std::make_shared<QueryFilter>(*this);
  copy->frozen_ = false;
  copy->valueConditions_.reserve(std::max<size_t>(1, valueConditions_.size()));
  return copy;
}

namespace {
template <class Set>
bool isMatch(const Set& set, const Set& all, const Set& any, const Set& withoutAll, const Set& withoutAny) {
  // With a non-empty any, the two sets are alternatives: for all {A, B} and any {C}, both {C} and
  // {A, B} pass, but {A} fails. An empty all offers no alternative, so one of any is then
  // required.
  if (!any.IsEmpty()) {
    if (!set.HasAny(any) && !(!all.IsEmpty() && set.HasAll(all))) return false;
  } else if (!set.HasAll(all)) {
    return false;
  }
  // One member of withoutAny is enough to reject, while withoutAll rejects only a set holding all
  // its members: withoutAll {A, B} still lets {A} through.
  if (set.HasAny(withoutAny)) return false;
  if (!withoutAll.IsEmpty() && set.HasAll(withoutAll)) return false;
  return true;
}
}  // namespace

bool QueryFilter::IsTagsMatch(const Tags& tags) const {
  return isMatch(tags, allTags_, anyTags_, withoutAllTags_, withoutAnyTags_);
}

bool QueryFilter::IsComponentsMatch(const ComponentTypes& types) const {
  return isMatch(types, allComponents_, anyComponents_, withoutAllComponents_, withoutAnyComponents_);
}

// ---- ArchetypeQueryBase ------------------------------------------------------------------------

QueryLoopGuard::QueryLoopGuard(EntityStore& store, bool lockStore) : store_(&store), locked_(lockStore) {
  if (!locked_) return;
  store.GetStructuralLock().EnterReadLock();
  store.QueryLoopDepth().fetch_add(1, std::memory_order_acq_rel);
}

QueryLoopGuard::~QueryLoopGuard() {
  if (!locked_) return;
  // Undone in reverse order, so the depth changes only while the read lock is held.
  store_->QueryLoopDepth().fetch_sub(1, std::memory_order_acq_rel);
  store_->GetStructuralLock().ExitReadLock();
}

// A null filter is replaced by a new default one, which leaves out Disabled entities.
ArchetypeQueryBase::ArchetypeQueryBase(EntityStore& store, const SignatureIndexes& signature,
                                       std::shared_ptr<QueryFilter> filter)
    : filter_(filter ? std::move(filter) : std::make_shared<QueryFilter>()),
      store_(&store),
      signature_(signature) {
  for (int32_t i = 0; i < signature.length; ++i) requiredComponents_.Add(signature.indexes[i]);
}

bool ArchetypeQueryBase::IsMatch(const ComponentTypes& componentTypes, const Tags& tags) const {
  // Relation types are not demanded of an archetype, so a query naming one also matches archetypes
  // without it.
  const ComponentTypes required = requiredComponents_.Without(EntitySchemaHolder::Schema().relationTypes);
  if (!componentTypes.HasAll(required)) return false;
  return filter_->IsTagsMatch(tags) && filter_->IsComponentsMatch(componentTypes);
}

// A linear search by address, cheap while the matched entities share few archetypes. Results hold
// for one GetArchetypes call only, since the filter may change before the next.
bool ArchetypeQueryBase::isMatchMemoized(const Archetype& archetype) {
  for (const auto& [known, match] : matchMemo_) {
    if (known == &archetype) return match;
  }
  const bool match = IsMatch(archetype.componentTypes, archetype.tags);
  matchMemo_.emplace_back(&archetype, match);
  return match;
}

ArchetypesView ArchetypeQueryBase::GetArchetypes() {
  // Setting lastArchetypeCount_ back to 0 makes the scan below test all archetypes again under the
  // changed filter.
  if (filter_->Version() != filterVersion_) {
    filterVersion_ = filter_->Version();
    archetypes_.clear();
    positions_.clear();
    archetypeCount_ = 0;
    lastArchetypeCount_ = 0;
  }
  if (filter_->HasValueConditions()) {
    // One chunk per matching entity, in the order the conditions produce them.
    conditionIds_.clear();
    for (const auto& condition : filter_->ValueConditions()) condition->AddMatchingEntities(*store_, conditionIds_);
    archetypes_.clear();
    positions_.clear();
    const auto nodes = store_->Nodes();
    // Matched entities mostly share a few archetypes: match each archetype once per call.
    matchMemo_.clear();
    for (int32_t id : conditionIds_) {
      const EntityNode& node = nodes[static_cast<size_t>(id)];
      // Ids whose node has no archetype are skipped. For the others, archetypes_ and positions_
      // grow together, so index i in both describes the same entity.
      if (node.archetype && isMatchMemoized(*node.archetype)) {
        archetypes_.push_back(node.archetype);
        positions_.push_back(node.compIndex);
      }
    }
    archetypeCount_ = static_cast<int32_t>(archetypes_.size());
    return {archetypes_.data(), positions_.data(), archetypeCount_, archetypeCount_ - 1};
  }
  // Tests only the archetypes added since the last call: with 5 seen and 7 in the store, just
  // indexes 5 and 6. This relies on the store keeping the existing ones at their indexes.
  const int32_t storeCount = store_->ArchetypeCount();
  for (int32_t i = lastArchetypeCount_; i < storeCount; ++i) {
    Archetype& archetype = store_->GetArchetypeAt(i);
    if (IsMatch(archetype.componentTypes, archetype.tags)) archetypes_.push_back(&archetype);
  }
  lastArchetypeCount_ = storeCount;
  archetypeCount_ = static_cast<int32_t>(archetypes_.size());
  // Null positions mark entries that stand for whole archetypes. The last index is -1 when nothing
  // matches.
  return {archetypes_.data(), nullptr, archetypeCount_, archetypeCount_ - 1};
}

// Frees the per-entity lists, which the next GetArchetypes call rebuilds. Views returned earlier
// point into them and must no longer be used.
void ArchetypeQueryBase::ReleaseMatches() {
  if (!filter_->HasValueConditions()) return;  // its archetypes are kept for its next call
  std::vector<int32_t>().swap(conditionIds_);
  std::vector<Archetype*>().swap(archetypes_);
  std::vector<int32_t>().swap(positions_);
  archetypeCount_ = 0;
}

// Counts reserved room, not used entries, since that is what ReleaseMatches can give back.
std::size_t ArchetypeQueryBase::MatchBytes() const noexcept {
  return conditionIds_.capacity() * sizeof(int32_t) + archetypes_.capacity() * sizeof(Archetype*) +
         positions_.capacity() * sizeof(int32_t);
}

int32_t ArchetypeQueryBase::GetEntityCount() {
  const ArchetypesView view = GetArchetypes();
  // With positions, each entry is one entity. An empty list may have a null pointer here, but the
  // loop below then runs zero times and the result is still 0.
  if (view.positions) return view.length;
  int32_t count = 0;
  for (int32_t i = 0; i < view.length; ++i) count += view.archetypes[i]->entityCount;
  return count;
}

std::string ArchetypeQueryBase::ToString() {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string list;
  requiredComponents_.ForEach([&](int index) { list += schema.components[static_cast<size_t>(index)]->name + ", "; });
  filter_->GetAllTags().ForEach([&](int index) { list += "#" + schema.tags[static_cast<size_t>(index)]->tagName + ", "; });
  // Cuts the last ", "; an empty list has none, and shortening it would wrap the size below zero.
  if (!list.empty()) list.resize(list.size() - 2);
  return "Query: [" + list + "]  Count: " + std::to_string(GetEntityCount());
}

}  // namespace Halyard::Relay::Ecs
