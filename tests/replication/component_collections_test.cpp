/*
 * Checks how list and dictionary fields of the test components behave through their setters, the
 * binary wire form, the JSON save form and Assign. Many checks clear the dirty bits, make one
 * write and ask whether the field was marked, so the ClearDirty before a step decides what the
 * next check proves. Collections own native memory: a test either uses Created, which creates and
 * releases them all, or starts from a bare component and releases by hand what came into being.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "tests/replication/component_test_support.hpp"
#include "tests/replication/test_components.hpp"

namespace Halyard::Relay::Testing {
namespace {

using Core::ByteReader;
using Core::ByteWriter;
using Core::JsonDocument;
using Core::JsonWriter;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using Bytes = std::vector<std::uint8_t>;
using Morphs = decltype(TestAllKindsComponent::_morphs);

NativeString256 text(const char* s) { return NativeString256(s, false); }

// Returns the message of what fn throws, or an empty string when it returns normally, so a
// comparison with a message also fails if nothing was thrown. An exception not derived from
// std::exception passes through.
template <class Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A component as the entity store makes it, released at the end of the test.
struct Created : TestAllKindsComponent {
  Created() { Init(AllocatorKind::Cpp); }
  // Destructors are noexcept by default, and Dispose throws at the first collection that is not
  // created, so a test holding a Created must leave each collection created or the process
  // terminates.
  ~Created() { Dispose(); }
};

TEST(GeneratedListFields, MembersMarkAsTheContractSays) {
  Created c;
  EXPECT_EQ(c.GetEntries().Capacity(), 8);
  EXPECT_EQ(c.GetTags().Capacity(), 4) << "the declared capacity";
  c.ClearEntries();
  EXPECT_TRUE(c.IsEntriesDirty()) << "clearing an empty list still marks";
  // The ninth entry passes the capacity of 8, and the list grows to 18, not 16. The spare room
  // matters below, where a tenth entry goes in through a copied header without needing a new
  // block.
  for (std::uint16_t i = 0; i < 9; ++i) c.AddEntries({i, 1.0f});
  EXPECT_EQ(c.GetEntries().Capacity(), 18);

  c.ClearDirty();
  c.SetEntries(2, {2, 1.0f});
  EXPECT_FALSE(c.IsDirty());
  NativeList<TestEntry> same = c.GetEntries();
  same.Add({99, 0});  // a count changed through the header is not the component's
  c.SetEntries(same);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(c.EntriesCount(), 9);

  NativeList<TestEntry> reordered(0, AllocatorKind::Cpp);
  for (std::uint16_t i = 9; i-- > 0;) reordered.Add({i, 1.0f});
  c.SetEntries(reordered);
  EXPECT_TRUE(c.IsEntriesDirty());
  EXPECT_EQ(c.GetEntries(0).Seq, 8);
  reordered.Dispose();

  c.InsertEntries(c.EntriesCount(), {50, 0});
  EXPECT_EQ(c.GetEntries(9).Seq, 50);
  EXPECT_EQ(errorOf([&] { c.InsertEntries(12, {}); }), "Index 12 out of bounds 0..10");
  EXPECT_EQ(c.RemoveAtEntries(9).Seq, 50);
  EXPECT_TRUE(c.ContainsEntries({0, 1.0f}));
}

TEST(GeneratedListFields, NotCreatedListsAndDisposal) {
  TestAllKindsComponent c;
  EXPECT_EQ(errorOf([&] { (void)c.EntriesCount(); }), "NativeList is not created");
  EXPECT_EQ(errorOf([&] { c.AddEntries({}); }), "NativeList is not created");
  ByteWriter w;
  c.Serialize(w);  // an uncreated list travels as count 0

  NativeList<NativeString256> empty(0, AllocatorKind::Cpp);
  c.SetNames(empty);
  EXPECT_TRUE(c.IsNamesDirty());
  EXPECT_EQ(c.GetNames().Kind(), AllocatorKind::Cpp);
  empty.Dispose();
  EXPECT_EQ(errorOf([&] { c.Dispose(); }), "NativeList is not created");  // Entries is first
  // Entries, Tags and Morphs are created by hand and Names is left from the setter, so Dispose now
  // gets as far as Colors. Nothing leaks, since the throw comes after all that exists has been
  // released.
  c._entries = NativeList<TestEntry>(1, AllocatorKind::Cpp);
  c._tags = NativeList<NativeString256>(1, AllocatorKind::Cpp);
  c._morphs = Morphs(0, AllocatorKind::Cpp);
  c.ClearDirty();
  EXPECT_EQ(errorOf([&] { c.Dispose(); }), "NativeDictionary is not created");  // stops at Colors
  EXPECT_FALSE(c._entries.IsCreated());
  EXPECT_FALSE(c._names.IsCreated());
  EXPECT_FALSE(c._morphs.IsCreated());
}

TEST(GeneratedListFields, DisposeCreatedReleasesAnySubset) {
  // Setters create collections one at a time; a value leaving the store may hold any subset, and
  // Dispose would stop at the first missing one and leak the rest (the sanitizer run shows it).
  TestAllKindsComponent c;
  NativeList<NativeString256> names(1, AllocatorKind::Cpp);
  c.SetNames(names);
  names.Dispose();
  c._morphs = Morphs(0, AllocatorKind::Cpp);
  c.DisposeCreated();
  EXPECT_FALSE(c._names.IsCreated());
  EXPECT_FALSE(c._morphs.IsCreated());
  c.DisposeCreated();  // nothing left: no error
}

TEST(GeneratedDictionaryFields, GoldenBytesOfAByteKeyedTable) {
  TestAttributesComponent a;
  a.Init(AllocatorKind::Cpp);
  EXPECT_EQ(a.GetAttribute().Table().Size(), 97);
  a.SetAttribute(41, 0.5f);
  ByteWriter snapshot;
  a.Serialize(snapshot);
  // Count 1 as a little-endian int32, key 41 as the single byte 0x29, then 0.5f, whose bits
  // 0x3F000000 go out low byte first. The delta below is the same with the mask byte 0x01 in
  // front.
  EXPECT_EQ(bytesOf(snapshot), (Bytes{0x01, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x3F}));
  ByteWriter delta;
  a.WriteDelta(delta);
  EXPECT_EQ(bytesOf(delta), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x3F}));
  JsonWriter json;
  a.WriteSave(json);
  EXPECT_EQ(json.written(), R"({"Attribute":[{"k":41,"v":0.5}]})");

  TestAttributesComponent b;
  ByteReader r(delta.bytes());
  b.ReadDelta(r);
  EXPECT_EQ(b.GetAttribute().Table().Size(), 3) << "a setter creates the table at the smallest size";
  EXPECT_EQ(b.GetAttribute(41), 0.5f);
  a.Dispose();
  b.Dispose();
}

TEST(GeneratedDictionaryFields, KeyedMembersCompareExactly) {
  Created c;
  EXPECT_EQ(c.GetMorphs().Table().Size(), 17);
  const NativeString256 key = text("jaw");
  c.SetMorphs(key, 0.5f);
  c.ClearDirty();
  c.SetMorphs(key, 0.5f);
  EXPECT_FALSE(c.IsDirty());
  c.SetMorphs(key, 0.5001f);
  EXPECT_TRUE(c.IsMorphsDirty()) << "no tolerance inside dictionaries";
  c.SetMorphs(key, 0.0f);
  c.ClearDirty();
  c.SetMorphs(key, -0.0f);
  c.SetColors(1, {NAN, 0, 0, 0});
  c.ClearDirty();
  // One write covers two comparisons: x puts NaN over NaN, which == would call different, and y
  // puts -0 over +0.
  c.SetColors(1, {NAN, -0.0f, 0, 0});
  EXPECT_FALSE(c.IsDirty()) << "+0 equals -0 and NaN equals NaN";
  EXPECT_TRUE(c.ContainsColors(1, {NAN, 0, 0, 0}));

  EXPECT_FALSE(c.AddMorphs(key, 9.0f));
  EXPECT_EQ(c.GetMorphs(key), 0.0f);
  EXPECT_TRUE(c.IsMorphsDirty()) << "Add marks even when the key was present";
  c.ClearDirty();
  EXPECT_FALSE(c.RemoveMorphs(text("nose")));
  EXPECT_TRUE(c.IsMorphsDirty());
  EXPECT_EQ(errorOf([&] { (void)c.GetColors(7); }), "Key not found");
  Vector4 out{1, 1, 1, 1};
  EXPECT_FALSE(c.TryGetColorsValue(7, out));
  EXPECT_EQ(out, Vector4{});
  EXPECT_TRUE(c.ContainsMorphsKey(text("")) == false);
  c.SetMorphs(text(""), 1.0f);  // the empty string hashes to 0 and is a valid key
  EXPECT_TRUE(c.ContainsMorphsKey(text("")));
}

TEST(GeneratedDictionaryFields, WholeTableSetterAndWireOrder) {
  Created c;
  for (const char* k : {"a", "b", "c"}) c.AddOverrides(text(k), text(k));
  Morphs other(0, AllocatorKind::Cpp);
  decltype(c._overrides) reversed(0, AllocatorKind::Cpp);
  for (const char* k : {"c", "b", "a"}) reversed.TryAdd(text(k), text(k));
  c.ClearDirty();
  // The argument is the component's own table, so the setter must not clear the field before
  // copying from it, or the pairs would be lost.
  c.SetOverrides(c.GetOverrides());
  c.SetOverrides(reversed);
  EXPECT_FALSE(c.IsDirty()) << "same pairs in another order are no change";
  reversed.Set(text("a"), text("z"));
  c.SetOverrides(reversed);
  EXPECT_TRUE(c.IsOverridesDirty());
  reversed.Dispose();
  other.Dispose();

  c.ClearOverrides();
  for (const char* k : {"a", "b", "c"}) c.AddOverrides(text(k), text(k));
  // Removing a frees the first slot and d reuses it. Pairs are written in slot order, so the wire
  // carries d, b, c rather than the order of insertion b, c, d.
  c.RemoveOverrides(text("a"));
  c.AddOverrides(text("d"), text("d"));
  c.ClearDirty();
  c.SetOverridesDirty();
  ByteWriter w;
  c.WriteDelta(w);
  const Bytes expected{3, 0, 0, 0, 1, 0, 'd', 1, 0, 'd', 1, 0, 'b', 1, 0, 'b', 1, 0, 'c', 1, 0, 'c'};
  // Skips the 8-byte dirty mask. What remains is the int32 count 3 and, for each pair, key and
  // value as a 16-bit length followed by the text.
  EXPECT_EQ(Bytes(w.data() + 8, w.data() + w.size()), expected) << "d takes a's freed slot";

  // A repeated key keeps its first value; a negative count is an empty table.
  ByteWriter in;
  // Bit 33 selects Colors. The two pairs that follow share key 5, with 1.0 and 2.0 in all four
  // floats; atEnd then proves that the rejected second pair was still read through.
  in.put<std::uint64_t>(1ull << 33);
  in.put<std::int32_t>(2);
  for (float v : {1.0f, 2.0f}) {
    in.put<std::uint8_t>(5);
    for (int i = 0; i < 4; ++i) in.put(v);
  }
  TestAllKindsComponent fresh;
  ByteReader r(in.bytes());
  fresh.ReadDelta(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(fresh.ColorsCount(), 1);
  EXPECT_EQ(fresh.GetColors(5).x, 1.0f);
  // Only Colors was created by the read, and the component's Dispose would throw at Entries, so
  // the one table is released directly.
  fresh._colors.Dispose();

  Morphs notCreated;
  TestAllKindsComponent blank;
  EXPECT_EQ(errorOf([&] { blank.SetMorphs(notCreated); }), "NativeDictionary is not created");
  EXPECT_FALSE(blank.IsDirty());
  EXPECT_EQ(blank.MorphsCount(), 0) << "the field was created before the source was refused";
  blank._morphs.Dispose();
  EXPECT_EQ(errorOf([&] { (void)blank.MorphsCount(); }), "NativeDictionary is not created");
}

TEST(GeneratedSaveForm, RoundTripOfEveryKind) {
  Created c;
  c.Flag(true);
  c.Plain(true);
  c.Byte(200);
  c.Short(-3);
  c.UShort(60000);
  c.Int(-70000);
  c.UInt(4000000000u);
  c.Long(-5000000000ll);
  c.ULong(18000000000000000000ull);
  c.Float(1.25f);
  c.Half(0.333f);
  c.Heading(350.0f);
  c.Position({1.5f, -2.5f, 3.0f});
  c.Color({1, 2, 3, 4});
  c.HalfPlane({0.5f, 0.25f});
  c.Name(NativeString256("wide", true));
  c.Tag(text("tag"));
  c.Mood(TestMood::Angry);
  c.AddEntries({4, 0.75f});
  c.AddTags(text("t1"));
  c.AddNames(NativeString256("n", true));
  c.SetMorphs(text("jaw"), 0.1f);
  c.SetColors(2, {0.5f, 0, 0, 1});
  c.SetOverrides(text("k"), NativeString256("v", true));
  c.SetValues(7u, -1.5f);
  c.Ignored(5);
  c.Owner(Api::Idents::PlayerId(3));
  JsonWriter json;
  c.WriteSave(json);
  const std::string saved(json.written());
  EXPECT_NE(saved.find(R"("Heading":350,)"), std::string::npos) << "the full value, not the wire code";
  EXPECT_NE(saved.find(R"("Name":{"wide":true,"value":"wide"})"), std::string::npos);
  EXPECT_NE(saved.find(R"("Colors":[{"k":2,"v":{"x":0.5,"y":0,"z":0,"w":1}}])"), std::string::npos);
  EXPECT_EQ(saved.find("Ignored"), std::string::npos);
  EXPECT_EQ(saved.find("Owner"), std::string::npos);

  Created loaded;
  loaded.Ignored(9);
  loaded.ClearDirty();
  const JsonDocument doc = JsonDocument::parse(saved);
  loaded.ReadSave(doc.root());
  EXPECT_FALSE(loaded.IsDirty()) << "loading sets no bits";
  EXPECT_EQ(loaded.Ignored(), 9);
  ByteWriter a, b;
  // Ignored and Owner are not saved, so they are brought to what loaded holds before the snapshots
  // are compared; otherwise the bytes would differ for fields the load never touches.
  c.Ignored(9);
  c.Owner(Api::Idents::PlayerId(0));
  c.Serialize(a);
  loaded.Serialize(b);
  EXPECT_EQ(bytesOf(a), bytesOf(b));
  // The snapshot holds only a step code for the angle, from which 350 comes back near -10, so
  // equal bytes would not show that the full value was restored.
  EXPECT_EQ(loaded.Heading(), 350.0f);
  EXPECT_EQ(loaded.GetNames(0).form, 1);
}

TEST(GeneratedSaveForm, LoadingRules) {
  TestStateComponent s;
  s.ProcedureIndex(4);
  s.ClearDirty();
  const JsonDocument doc = JsonDocument::parse(R"({"Overridden": 2, "Procedure": 6, "Unknown": true})");
  s.ReadSave(doc.root());
  // A flag given as a number is stored as it stands: 2 stays 2 and reads as true. ProcedureIndex
  // is absent from the text and keeps 4, and the unknown key is passed over.
  EXPECT_EQ(s._overridden, 2);
  EXPECT_TRUE(s.Overridden());
  EXPECT_EQ(s.Procedure(), 6);
  EXPECT_EQ(s.ProcedureIndex(), 4);
  EXPECT_FALSE(s.IsDirty());
  EXPECT_EQ(TestStateComponent::SaveName(), "TestStateComponent");
  EXPECT_EQ(TestStateComponent::SaveVersion(), 1);

  TestNicknameComponent n;
  n.ReadSave(JsonDocument::parse(R"({"Nickname": {"wide": true, "value": null}})").root());
  EXPECT_EQ(n.Nickname().length, 0);
  EXPECT_EQ(n.Nickname().form, 1);
  EXPECT_THROW(n.ReadSave(JsonDocument::parse(R"({"Nickname": {"wide": true}})").root()), KeyNotFoundException);
  EXPECT_THROW(n.ReadSave(JsonDocument::parse(R"([1])").root()), InvalidOperationException);

  TestAllKindsComponent blank;
  // Loading a save does not create collections, unlike the binary readers: even an empty array
  // needs the field created first.
  EXPECT_EQ(errorOf([&] { blank.ReadSave(JsonDocument::parse(R"({"Entries": []})").root()); }),
            "NativeList is not created");
  EXPECT_EQ(errorOf([&] { blank.ReadSave(JsonDocument::parse(R"({"Morphs": []})").root()); }),
            "NativeDictionary is not created");
  EXPECT_THROW(blank.ReadSave(JsonDocument::parse(R"({"Byte": 256})").root()), FormatException);

  Created c;
  c.AddEntries({1, 1});
  c.ReadSave(JsonDocument::parse(R"({"Entries": [], "Values": [{"k": 3, "v": 1}, {"k": 3, "v": 2}]})").root());
  EXPECT_EQ(c.EntriesCount(), 0);
  EXPECT_EQ(c.GetValues(3u), 1.0f) << "the first pair of a key wins";
  c.Float(0.0f);
  // The zero set first matters: a NaN over an ordinary number such as 5 counts as no change and
  // would not be stored. JSON has no NaN, so WriteSave throws.
  c.Float(std::numeric_limits<float>::quiet_NaN());
  JsonWriter json;
  EXPECT_THROW(c.WriteSave(json), ArgumentException);
}

TEST(GeneratedComponentAssign, CopiesThroughTheSetters) {
  Created a, b;
  a.Int(5);
  a.SetMorphs(text("x"), 1.0f);
  b.Int(5);
  b.SetMorphs(text("x"), 1.0f);
  b.ClearDirty();
  b.Assign(a);
  EXPECT_FALSE(b.IsDirty());
  a.SetMorphs(text("x"), 2.0f);
  b.Assign(a);
  EXPECT_EQ(b._dirtyMask, 1ull << 32);
  a.SetMorphs(text("x"), 3.0f);
  EXPECT_EQ(b.GetMorphs(text("x")), 2.0f) << "no shared blocks";

  TestAllKindsComponent blank;
  blank.Assign(a);
  EXPECT_TRUE(blank.IsEntriesDirty());
  EXPECT_TRUE(blank.IsValuesDirty()) << "uncreated collections are created by the copy";
  // Works without Init because Assign has created every collection, even those empty in a; one
  // left out would make this throw.
  blank.Dispose();
}

}  // namespace
}  // namespace Halyard::Relay::Testing
