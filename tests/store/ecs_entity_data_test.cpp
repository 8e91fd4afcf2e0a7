// The entity data form: texts, key and tag resolution against the tables captured at construction,
// and the per-process converters that need a schema first.
#include <gtest/gtest.h>

#include <string>

#include "server/store/ecs/entity_data.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

// Reading and writing treat unknown input differently: the reader resolves an unknown key or tag
// name to null, which prints as "null", while the writer throws for an index outside its tables.
TEST(EntityData, TextsAndResolution) {
  useTestSchema();
  EXPECT_EQ((DataEntity{-42}).ToString(), "pid: -42");
  const ComponentReader& reader = EntityDataForms::Converter().reader;
  const RawKey health = reader.ResolveKey("Health");
  EXPECT_EQ(health.schemaType, EntitySchemaHolder::Schema().components[static_cast<size_t>(StructInfo<Health>::Index())]);
  EXPECT_EQ(health.ToString(), "Health - Health");
  EXPECT_EQ(reader.ResolveKey("ModHp").ToString(), "ModHp - ModHp");
  EXPECT_EQ(reader.ResolveKey("Missing").schemaType, nullptr);
  EXPECT_EQ(reader.ResolveKey("Missing").ToString(), "Missing - null");
  EXPECT_EQ((RawComponent{"Health", health.schemaType, "{\"value\":1}"}).ToString(), "Health - Health");
  ASSERT_NE(reader.ResolveTag("TagA"), nullptr);
  EXPECT_EQ(reader.ResolveTag("TagA")->tagIndex, TagInfo<TagA>::Index());
  EXPECT_EQ(reader.ResolveTag("Nope"), nullptr);
  EXPECT_FALSE(reader.IsRelation(StructInfo<Health>::Index()));

  const ComponentWriter& writer = EntityDataForms::Serializer().Converter().writer;
  EXPECT_EQ(writer.KeyOf(StructInfo<Mana>::Index()), "Mana");
  // Component indexes start at 1, where ModHp sits ahead of the components looked up by type;
  // index 0 stands for no component and throws below.
  EXPECT_EQ(writer.KeyOf(1), "ModHp");
  EXPECT_EQ(writer.TagNameOf(TagInfo<TagB>::Index()), "TagB");
  EXPECT_THROW(writer.KeyOf(0), Halyard::ArgumentOutOfRangeException);
  EXPECT_THROW(writer.TagNameOf(99), Halyard::ArgumentOutOfRangeException);
  EXPECT_EQ(&EntityDataForms::Converter(), &EntityDataForms::Converter()) << "one per process";
}

TEST(EntityData, ConvertersNeedASchemaAndKeepTheTablesTheyCaptured) {
  useTestSchema();
  // Taken while a schema exists. The reference is used again after the reset to show that the
  // reader works from its own captured tables, not from the current schema.
  const ComponentReader& early = EntityDataForms::DataSerializer().Converter().reader;
  EntitySchemaHolder::ResetForTesting();
  // The catch compares the text with Unusable(), so a plain EXPECT_THROW on the type would not be
  // enough.
  try {
    EntityDataForms::Converter();
    ADD_FAILURE();
  } catch (const Halyard::InvalidOperationException& error) {
    EXPECT_EQ(std::string(error.what()), EntitySchemaHolder::Unusable().what());
  }
  EXPECT_THROW(ComponentReader(), Halyard::InvalidOperationException);
  EXPECT_NE(early.ResolveKey("Velocity").schemaType, nullptr);  // captured before the reset
  // Once a schema is back, Converter() works again, so the failed call above left no broken
  // converter behind.
  useTestSchema();
  EXPECT_NE(EntityDataForms::Converter().reader.ResolveKey("Velocity").schemaType, nullptr);
}

}  // namespace
}  // namespace EcsTest
