#include <gtest/gtest.h>

#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

struct SameKeyA {
  static constexpr std::string_view ComponentKey = "dup";
  int32_t v = 0;
};
struct SameKeyB {
  static constexpr std::string_view ComponentKey = "dup";
  int32_t v = 0;
};


class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EntitySchemaHolder::ResetForTesting();
    FakeModHost::reset();
  }
  void TearDown() override { EntitySchemaHolder::ResetForTesting(); }
};

TEST_F(SchemaTest, ReadersBeforeCreationGetTheOrderingMessage) {
  const std::string expected =
      "EntitySchema has not been created. It must be created explicitly, in this order:\n"
      "  1. load every mod assembly\n"
      "  2. register every component, tag and script type\n"
      "  3. create the schema - SchemaBootstrap.InitializeFromRegisteredTypes(aot) for explicit "
      "registration, or SchemaBootstrap.InitializeFromLoadedAssemblies() to scan loaded assemblies. "
      "Exactly one of them.\n"
      "  4. only then create an EntityStore\n"
      "The schema is never created implicitly, so whatever asked for it here ran too early.";
  ComponentTypes types;
  types.Add(1);
  EXPECT_EQ(errorOf([&] { (void)types.ToString(); }), expected);
  EXPECT_EQ(errorOf([] { EntityStore store; }), expected);
  EXPECT_THROW(StructInfo<Position>::Index(), Halyard::InvalidOperationException);
}

TEST_F(SchemaTest, CreationRoutesExcludeEachOther) {
  EXPECT_EQ(errorOf([] { SchemaBootstrap::InitializeFromLoadedAssemblies(); }),
            "Operation is not supported on this platform.");
  EXPECT_EQ(errorOf([] { SchemaBootstrap::InitializeFromRegisteredTypes(nullptr); }),
            "Value cannot be null. (Parameter 'aot')");
  TypeRegistrar registrar;
  registrar.RegisterComponent<Velocity>();
  SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);

  TypeRegistrar again;
  const std::string duplicate = errorOf([&] { SchemaBootstrap::InitializeFromRegisteredTypes(&again); });
  EXPECT_EQ(duplicate,
            "EntitySchema already created from RegisteredTypes, and RegisteredTypes tried to create it "
            "again. The schema is immutable and there can be only one per process. It was already "
            "created the same way, so this is a duplicate initialization.");
  const std::string other = errorOf([] { SchemaBootstrap::InitializeFromLoadedAssemblies(); });
  EXPECT_NE(other.find("from RegisteredTypes, and LoadedAssemblies tried"), std::string::npos);
  EXPECT_NE(other.find("The two mechanisms are mutually exclusive"), std::string::npos);
}

TEST_F(SchemaTest, HolderRefusesSealThatCreatesNothingAndMissingOperations) {
  EXPECT_EQ(errorOf([] {
              EntitySchemaHolder::Initialize(EntitySchemaSource::RegisteredTypes, [] { return std::string(); }, [] {});
            }),
            "Initializing the EntitySchema from RegisteredTypes did not create one.");
  EXPECT_EQ(errorOf([] {
              EntitySchemaHolder::Initialize(EntitySchemaSource::NotCreated, [] { return std::string(); }, [] {});
            }),
            "A created schema must record how it was created. (Parameter 'schemaSource')");
  EXPECT_EQ(errorOf([] { EntitySchemaHolder::Initialize(EntitySchemaSource::RegisteredTypes, {}, [] {}); }),
            "Value cannot be null. (Parameter 'describeCandidate')");
}

TEST_F(SchemaTest, StructIndexesPutModsFirstThenIndexedThenTheRest) {
  TypeRegistrar registrar;
  registrar.RegisterModComponent("ModA", FakeModHost::info(8));
  registrar.RegisterModComponent("ModB", FakeModHost::info(12));
  registrar.RegisterComponent<Velocity>();
  registrar.RegisterIndexedComponentStruct<NetId, int32_t>();
  registrar.RegisterComponent<Velocity>();  // second registration changes nothing
  registrar.RegisterTag<TagA>();
  const EntitySchema& schema = registrar.CreateSchema();

  const std::vector<std::string> expected = {"ModA", "ModB", "UniqueEntity", "NetId", "EntityName",
                                             "Position", "Rotation", "Scale3", "Transform", "TreeNode",
                                             "Unresolved", "Velocity"};
  ASSERT_EQ(schema.components.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(schema.components[i + 1]->name, expected[i]) << "struct index " << i + 1;
    EXPECT_EQ(schema.components[i + 1]->structIndex, static_cast<int32_t>(i + 1));
  }
  EXPECT_EQ(schema.maxStructIndex, 13);
  EXPECT_EQ(StructInfo<NetId>::Index(), 4);
  EXPECT_TRUE(StructInfo<NetId>::HasIndex());
  EXPECT_FALSE(StructInfo<Velocity>::HasIndex());
  EXPECT_EQ(TagInfo<Disabled>::Index(), 1);
  EXPECT_EQ(TagInfo<TagA>::Index(), 2);
  EXPECT_TRUE(schema.indexedComponents.Has(3) && schema.indexedComponents.Has(4));
  EXPECT_EQ(schema.components[2]->ToString(), "ModComponent[2] ModB stride:12");
  EXPECT_EQ(schema.components[12]->ToString(), "Component: [Velocity]");
  EXPECT_EQ(schema.tags[2]->ToString(), "tag: [#TagA]");
  EXPECT_EQ(schema.schemaTypeByKey.at("pos")->name, "Position");
  EXPECT_EQ(schema.components[1]->type, typeIdOf<ModComponentMarker>());
  EXPECT_EQ(schema.componentTypeByType.count(typeIdOf<ModComponentMarker>()), 0u);
  EXPECT_EQ(errorOf([&] { schema.CheckStructIndex("X", 13); }),
            "number of component types exceed EntityStore.maxStructIndex: 13");
  EXPECT_EQ(errorOf([] { StructInfo<Health>::Index(); }),
            "IComponent type not found: EcsTest::Health");
  EXPECT_EQ(errorOf([] { TagInfo<TagB>::Index(); }), "ITag type not found: EcsTest::TagB");
}

TEST_F(SchemaTest, IndexedTypeBeyondStructIndex31IsRefused) {
  // UniqueEntity and NetId follow the mods: with 30 mods NetId would get 32.
  for (int mods : {29, 30}) {
    EntitySchemaHolder::ResetForTesting();
    TypeRegistrar registrar;
    for (int i = 0; i < mods; ++i) registrar.RegisterModComponent("Mod" + std::to_string(i), FakeModHost::info(4));
    registrar.RegisterIndexedComponentStruct<NetId, int32_t>();
    if (mods == 29) {
      EXPECT_EQ(registrar.CreateSchema().components[31]->name, "NetId");
    } else {
      const std::string error = errorOf([&] { registrar.CreateSchema(); });
      EXPECT_NE(error.find("Indexed component type NetId would get struct index 32"), std::string::npos) << error;
      EXPECT_EQ(EntitySchemaHolder::TryGetSchema(), nullptr);
    }
  }
}

TEST_F(SchemaTest, MoreThan255ComponentTypesAreRefused) {
  TypeRegistrar registrar;
  for (int i = 0; i < 248; ++i) registrar.RegisterModComponent("Mod" + std::to_string(i), FakeModHost::info(4));
  EXPECT_EQ(errorOf([&] { registrar.CreateSchema(); }),
            "The schema can hold at most 255 component types, but 256 are registered.");
}

TEST_F(SchemaTest, DuplicateKeyKeepsTheFirstAndWarns) {
  TypeRegistrar registrar;
  registrar.RegisterComponent<SameKeyA>();
  registrar.RegisterComponent<SameKeyB>();
  ::testing::internal::CaptureStdout();
  const EntitySchema& schema = registrar.CreateSchema();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(schema.schemaTypeByKey.at("dup")->name, "SameKeyA");
  EXPECT_NE(out.find("TypeRegistrar.CreateSchema()\n"), std::string::npos);
  EXPECT_NE(out.find("warning: Duplicate component name: 'dup' for: SameKeyB. Add unique [ComponentKey()] attribute."),
            std::string::npos);
}

TEST_F(SchemaTest, TextsSymbolsAndColours) {
  TypeRegistrar registrar;
  registrar.RegisterComponent<Velocity>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterTag<TagA>();
  registrar.RegisterTag<TagB>();
  registrar.RegisterModComponent("ModHp", FakeModHost::info(4));
  EXPECT_EQ(registrar.DescribeRegisteredTypes(),
            "types[Disabled,EntityName,Health,Position,Rotation,Scale3,TagA,TagB,Transform,TreeNode,"
            "UniqueEntity,Unresolved,Velocity] mods[1:4]");
  const EntitySchema& schema = registrar.CreateSchema();
  EXPECT_EQ(schema.ToString(), "components: 11  scripts: 0  entity tags: 3");
  const ComponentType& position = SchemaTypeUtils::GetComponentType(StructInfo<Position>::Index());
  EXPECT_EQ(position.symbolName, "P");
  EXPECT_EQ(position.symbolColor, 11141121u);
  EXPECT_EQ(SchemaTypeUtils::GetComponentType(StructInfo<UniqueEntity>::Index()).symbolName, "UQ");
  EXPECT_EQ(SchemaTypeUtils::GetComponentType(StructInfo<Velocity>::Index()).symbolName, "V");
  EXPECT_EQ(SchemaTypeUtils::GetComponentType(StructInfo<EntityName>::Index()).isBlittable, false);
  // Name sort order is ordinal over names.
  EXPECT_LT(SchemaTypeUtils::GetComponentType(StructInfo<EntityName>::Index()).nameSortOrder,
            SchemaTypeUtils::GetComponentType(StructInfo<Health>::Index()).nameSortOrder);
}

TEST(SymbolColor, Packing) {
  const struct {
    const char* text;
    uint32_t packed;
  } cases[] = {
      {"0, 170, 0", 11141121u}, {"255,145,0", 9568001u}, {"255,0,0", 65281u},  {"0,0,0", 1u},
      {" +1 , 2 ,3 ", 1u + 256u + 2u * 65536u + 3u * 16777216u},               {"1,2", 0u},
      {"1,2,256", 0u},          {"1,2,3,4", 0u},         {"-1,0,0", 0u},       {"a,0,0", 0u},
      {"", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(packSymbolColor(c.text), c.packed) << c.text;
  EXPECT_EQ(makeSymbolName("  Abcd", "Name"), "A");  // first three characters, then trimmed
  EXPECT_EQ(makeSymbolName("Abcd", "Name"), "Abc");
  EXPECT_EQ(makeSymbolName("   ", "Name"), "N");
}

TEST(BitSetText, WordsUpToTheHighestNonZero) {
  BitSet bits;
  EXPECT_EQ(bits.ToString(), "0000000000000000");
  bits.SetBit(1);
  bits.SetBit(130);
  EXPECT_EQ(bits.ToString(), "0000000000000002 0000000000000000 0000000000000004");
  std::vector<int> seen;
  bits.SetBit(255);
  bits.ForEach([&](int i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<int>{1, 130, 255}));
}

}  // namespace
}  // namespace EcsTest
