// Gameplay tag containers of a character between a component's tag-name list and the two forced
// collection params (tags and parent tags) that mirror an engine tag container. Used by the animation
// sync system for its six tag fields; game thread only (the scratch lists are shared statics).
#pragma once

#include <Unreal/NameTypes.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/controls/ParameterSources.h"
#include "client/core/Log.h"
#include "client/ecs/NativeText.h"
#include "client/engine/ue/UnrealValues.h"
#include "client/managed/SyncProtocol.h"
#include "hly/text.h"
#include "native/native_list.hpp"
#include "native/native_string.hpp"

namespace Hly::ECS::Systems {

using TagNameList = Quenby::Native::Container::NativeList<Quenby::Native::Container::NativeString256>;

namespace TagSyncDetail {
// A tag's text as the component holds it: UTF-16, length byte / 2 characters.
inline RC::StringType Utf16Text(const Quenby::Native::Container::NativeString256& text) {
  RC::StringType out;
  const std::size_t units = text.byteCount() / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    out.push_back(static_cast<RC::CharType>(text.payload[2 * i] | (text.payload[2 * i + 1] << 8)));
  }
  return out;
}
inline RC::Unreal::FName TagName(const RC::StringType& text) { return RC::Unreal::FName(text.c_str(), RC::Unreal::FNAME_Add); }
// A name's text as a UTF-16 record; 128 characters or more raise the record's argument error.
inline Quenby::Native::Container::NativeString256 TagText(const Brig::Unreal::FGameplayTag& tag) {
  return Hly::ECS::WideNativeString256(tag.TagName.ToString());
}
inline bool SameNames(const std::vector<Brig::Unreal::FGameplayTag>& a, const std::vector<Brig::Unreal::FGameplayTag>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].TagName == b[i].TagName)) return false;
  }
  return true;
}
inline bool ListsDiffer(const TagNameList& a, const TagNameList& b) {
  if (a.Count() != b.Count()) return true;
  for (std::int32_t i = 0; i < a.Count(); ++i) {
    if (BytesDiffer(a[i], b[i])) return true;
  }
  return false;
}
}  // namespace TagSyncDetail

// Forces both params from the component's list: the tags in list order, and every parent of every
// tag (A.B.C gives A.B, then A), each once. `fromApi` makes both forced values apply once.
template <class TagsParam, class ParentsParam>
void CopyTagContainerToGame(const TagNameList& list, TagsParam& tags, ParentsParam& parents, bool fromApi) {
  static std::vector<Brig::Unreal::FGameplayTag> parentScratch;
  parentScratch.clear();
  std::vector<Brig::Unreal::FGameplayTag> forced;
  list.EnsureCreated();
  for (const auto& record : list) {
    const RC::StringType text = TagSyncDetail::Utf16Text(record);
    for (std::size_t dot = text.rfind(static_cast<RC::CharType>('.')); dot != RC::StringType::npos && dot > 0;
         dot = text.rfind(static_cast<RC::CharType>('.'), dot - 1)) {
      const Brig::Unreal::FGameplayTag parent{TagSyncDetail::TagName(text.substr(0, dot))};
      bool known = false;
      for (const auto& seen : parentScratch) known = known || seen == parent;
      if (!known) parentScratch.push_back(parent);
    }
    forced.push_back({TagSyncDetail::TagName(text)});
  }
  parents.Forced = parentScratch;
  parents.ForcedEngaged = true;
  parents.ForceOnce = fromApi;
  tags.Forced = std::move(forced);
  tags.ForcedEngaged = true;
  tags.ForceOnce = fromApi;
}

// Replaces the list's content by the param's latest game tags ("[SYNC] No last values" and an empty
// list when it holds none).
template <class TagsParam>
void CopyTagContainerToData(const TagsParam& tags, TagNameList& destination) {
  destination.Clear();
  if (!tags.CurrentEngaged) {
    Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] No last values");
    return;
  }
  for (const auto& tag : tags.Current) destination.Add(TagSyncDetail::TagText(tag));
}

// Whether the game's tags changed since the read before: a latest list, and no list read before it
// or one that differs by length or by a name at some position.
template <class TagsParam>
bool TagsChangedSinceLastRead(const TagsParam& tags) {
  if (!tags.Valid || !tags.CurrentEngaged) return false;
  return !tags.PreviousEngaged || !TagSyncDetail::SameNames(tags.Current, tags.Previous);
}

// The game-to-data step of one tag field: only when the game's tags changed since the read before,
// and then the field is written (and its bit set) only when the converted list differs from it.
// `scratch` is the field's own conversion list, kept by the caller.
template <class TagsParam, class Mask>
bool SyncTagFieldToData(const TagsParam& tags, TagNameList& field, TagNameList& scratch, Mask& dirtyMask, unsigned bit) {
  if (!TagsChangedSinceLastRead(tags)) return false;
  CopyTagContainerToData(tags, scratch);
  if (!TagSyncDetail::ListsDiffer(scratch, field)) return false;
  field.Assign(scratch);
  MarkDirty(dirtyMask, bit);
  return true;
}

}  // namespace Hly::ECS::Systems
