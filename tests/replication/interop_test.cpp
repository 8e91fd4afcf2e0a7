/*
 * Checks the binary contract of the interop boundary: record layouts, enum values, and how
 * arguments and results pass through the delegate types. The layout tests compare offsets, sizes
 * and raw bytes. The delegate tests assign a plain function to each delegate type, call it with
 * edge values, and compare what the function stored in the shared variable got with what was sent.
 * A test must clear got before its call, or values from an earlier test could satisfy its checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/replication/interop/interop_delegates.hpp"

using namespace Halyard::Api::Multiplayer::Interop;
using Halyard::Api::Idents::CellId;
using Halyard::Api::Idents::PlayerId;
namespace Relay = Halyard::Relay;

namespace {

// One row of the layout table; the name goes into the failure message, since the loop would
// otherwise not tell which member moved.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t expected;
};

// Has to be a macro: offsetof needs the member as a token, and the same token is turned into the
// printed name, such as "RawEntity.Id".
#define HLY_FIELD(Type, member, expected) Field{#Type "." #member, offsetof(Type, member), expected}

// The two sides share these records as raw memory, so moving, adding or resizing a member breaks
// the exchange without a compile error. Alignment counts too: in ServerEventPayload, Area spans
// bytes 2 to 257, Cell follows at 258, and ScopeEntity sits on a multiple of 8, at 520.
TEST(InteropRecords, LayoutsMatchTheHost) {
  const Field fields[] = {
      HLY_FIELD(ComponentSlot, Pointer, 0),           HLY_FIELD(ComponentSlot, Heap, 8),
      HLY_FIELD(ComponentSlot, Index, 16),            HLY_FIELD(ChunkComponent, Pointer, 0),
      HLY_FIELD(ChunkComponent, Heap, 8),             HLY_FIELD(ChunkComponent, Stride, 16),
      HLY_FIELD(ServerEventPayload, Player, 0),       HLY_FIELD(ServerEventPayload, Area, 2),
      HLY_FIELD(ServerEventPayload, Cell, 258),       HLY_FIELD(ServerEventPayload, ScopeEntity, 520),
      HLY_FIELD(ServerEventPayload, Reason, 528),     HLY_FIELD(NativeServerEventHeader, Code, 0),
      HLY_FIELD(NativeServerEventHeader, Target, 1),  HLY_FIELD(NativeServerEventHeader, Sender, 2),
      HLY_FIELD(RawEntity, Id, 0),                    HLY_FIELD(RawEntity, Revision, 4),
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
  EXPECT_EQ(sizeof(ComponentSlot), 24u);
  EXPECT_EQ(sizeof(ChunkComponent), 24u);
  EXPECT_EQ(sizeof(ServerEventPayload), 536u);
  EXPECT_EQ(sizeof(NativeServerEventHeader), 8u);
  EXPECT_EQ(sizeof(NativeList<std::int32_t>), 24u);
  EXPECT_EQ(sizeof(ModComponentInfo), 64u);

  // Position in this array is the expected number, from PlayerConnected = 0 to WorldEntityCreated
  // = 10. Inserting a kind in the middle would renumber those after it.
  const std::array<ServerEventKind, 11> kinds = {
      ServerEventKind::PlayerConnected,  ServerEventKind::PlayerDisconnected,    ServerEventKind::AreaCreated,
      ServerEventKind::AreaDeleted,      ServerEventKind::PlayerJoinedArea,      ServerEventKind::PlayerLeftArea,
      ServerEventKind::CellCreated,      ServerEventKind::CellDeleted,           ServerEventKind::PlayerActivatedCell,
      ServerEventKind::PlayerDeactivatedCell, ServerEventKind::WorldEntityCreated};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(static_cast<std::int32_t>(kinds[i]), static_cast<int>(i));
}

TEST(InteropRecords, RpcHeaderCrossesAsEightFixedBytes) {
  Relay::ServerEventHeader header;
  header.Code = static_cast<Relay::RelayMessageCode>(151);
  header.Target = Relay::RelayEventTarget::Players;
  header.Sender = PlayerId(0xBEEF);
  header.Targets.emplace({PlayerId(1), PlayerId(2)});  // the list stays on the server's side
  const auto native = NativeServerEventHeader::From(header);
  // Code 151, target Players as 5, then sender 0xBEEF with its low byte first. The compare covers
  // all eight bytes, so From must also leave the last four at zero.
  const std::uint8_t expected[8] = {151, 5, 0xEF, 0xBE, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&native, expected, sizeof expected), 0);
}

// Flags travel as bytes because a C++ bool holding anything but 0 or 1 is undefined behaviour.
// Reading accepts any non-zero value, while writing gives exactly 1 or 0.
TEST(InteropRecords, FlagsCountAnyNonZeroByteAsTrue) {
  EXPECT_FALSE(isSet(0));
  for (int b : {1, 2, 0x7F, 0x80, 0xFF}) EXPECT_TRUE(isSet(static_cast<ByteFlag>(b))) << b;
  EXPECT_EQ(toFlag(true), 1);
  EXPECT_EQ(toFlag(false), 0);
}

// What the targets below received; each test resets it.
struct Received {
  // 64 bits wide so that signed and unsigned 32-bit arguments both keep their value: 0xFFFFFFFF is
  // stored as 4294967295 and stays distinct from -1.
  std::int64_t ints[9] = {};
  float floats[2] = {};
  FullCellId cell;
  ServerEventPayload payload;
  NativeServerEventHeader header;
  const void* pointer = nullptr;
};
// Global because the targets are plain functions, which cannot capture a test's local variables.
Received got;

// Stores the flag through isSet, so the test sees 1 for a flag byte of 0x80; readDelta below keeps
// its flags raw instead.
RawEntity createInCell(ArchetypeIdValue archetype, FullCellId cellId, ByteFlag hasOwner,
                                  PlayerIdValue owner) {
  got.ints[0] = archetype;
  got.ints[1] = isSet(hasOwner);
  got.ints[2] = owner;
  got.cell = cellId;
  cellId.Area = {};  // the caller's copy must not see this
  return RawEntity{0x12345678, -2, 0};
}

std::int32_t readDelta(void* heapSelf, std::int32_t index, std::uint8_t* buffer, std::int32_t size,
                                  ByteFlag clearDirty, std::int32_t entityId, std::uint32_t currentTime,
                                  std::uint32_t lastObservedTime, ByteFlag resolveConflicts) {
  got.pointer = heapSelf;
  got.ints[0] = index;
  got.ints[1] = buffer[0];
  got.ints[2] = size;
  got.ints[3] = clearDirty;
  got.ints[4] = entityId;
  got.ints[5] = currentTime;
  got.ints[6] = lastObservedTime;
  got.ints[7] = resolveConflicts;
  // Derived from an argument, so the result shows that size arrived and that the return value came
  // back: 4 gives 3.
  return size - 1;
}

void onServerEvent(ServerEventKind kind, ServerEventPayload payload) {
  got.ints[0] = static_cast<std::int32_t>(kind);
  got.payload = payload;
  // Changed after the copy into got, which therefore keeps the sent reason; a record shared with
  // the caller would show -1 there.
  payload.Reason = -1;
}

void onRpc(NativeServerEventHeader header, std::uint8_t* data, std::int32_t size) {
  got.header = header;
  got.pointer = data;
  got.ints[0] = size;
}

// The list arrives by value, but its elements are still reached through the copy. The count is
// tested before components[1] is read, and -1 stands for a list too short to have it.
ArchetypeIdValue registerArchetype(NativeString256 name, NativeList<std::int32_t> components) {
  got.ints[0] = name.length;
  got.ints[1] = components.Count();
  got.ints[2] = components.Count() > 1 ? components[1] : -1;
  return 200;
}

void sendToOne(PlayerIdValue player, std::uint8_t* data, std::int32_t size, DeliveryMethodValue delivery) {
  got.ints[0] = player;  // widened as the callee sees it
  got.pointer = data;
  got.ints[1] = size;
  got.ints[2] = delivery;
}

ByteFlag tryResolve(std::uint32_t id, NativeString256* value) {
  // A miss returns 0 and leaves *value as it was. The one id that resolves is the largest 32-bit
  // value, which would not match if it were narrowed on the way.
  if (id != 0xFFFFFFFFu) return 0;
  *value = NativeString256("found", false);
  return 1;
}

void tick(float deltaTime, float totalTime) {
  got.floats[0] = deltaTime;
  got.floats[1] = totalTime;
}

std::uint32_t currentTime() { return 0xFFFFFFFEu; }

TEST(InteropDelegates, WideRecordsAndFlagsCrossInOrder) {
  got = {};
  const CreateNetworkedCellEntityDelegate create = createInCell;
  const FullCellId cell{AreaId("Northreach", false), CellId("Harbor", true)};
  // Values with the top bit set reveal wrong widening: archetype 0xFE must arrive as 254, not -2,
  // and owner 65535 must not become -1.
  const RawEntity entity = create(0xFE, cell, 0x80, 65535);
  EXPECT_EQ(got.ints[0], 0xFE);
  EXPECT_EQ(got.ints[1], 1);
  EXPECT_EQ(got.ints[2], 65535);  // zero-extended, never -1
  EXPECT_TRUE(got.cell == cell);
  EXPECT_EQ(cell.Area, AreaId("Northreach", false));  // passed by value
  EXPECT_EQ(entity.Id, 0x12345678);
  EXPECT_EQ(entity.Revision, -2);
}

// Nine arguments exceed the four or six integer registers of the common x64 conventions, so the
// later ones pass on the stack. A mismatch in order or width would show there first.
TEST(InteropDelegates, NineArgumentDeltaReader) {
  got = {};
  const ReadDeltaDelegate read = readDelta;
  std::uint8_t buffer[4] = {0xA5};
  int heap = 0;
  EXPECT_EQ(read(&heap, 7, buffer, 4, 3, -9, 0xFFFFFFFFu, 0x80000000u, 0), 3);
  EXPECT_EQ(got.pointer, &heap);
  // Starts at the second argument, as the first is checked through got.pointer. clearDirty is
  // expected as the raw 3, not reduced to 1.
  const std::int64_t expected[] = {7, 0xA5, 4, 3, -9, 0xFFFFFFFFLL, 0x80000000LL, 0};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(got.ints[i], expected[i]) << "argument " << i;
}

TEST(InteropDelegates, EventPayloadIsTheCalleesOwnCopy) {
  got = {};
  ServerEventPayload payload;
  payload.Player = PlayerId(300);
  payload.Area = NativeString256("Area", false);
  payload.Cell = NativeString256("Cell", false);
  payload.ScopeEntity = RawEntity{42, 3, 0};
  payload.Reason = 5;
  const ServerEventHandlerDelegate handler = onServerEvent;
  handler(ServerEventKind::WorldEntityCreated, payload);
  EXPECT_EQ(got.ints[0], 10);
  // Compares the whole record byte for byte, so a shifted or cut field is noticed even where no
  // single check names it.
  EXPECT_EQ(std::memcmp(&got.payload, &payload, sizeof payload), 0);
  EXPECT_EQ(payload.Reason, 5);
}

TEST(InteropDelegates, BuffersListsStringsAndOutValues) {
  got = {};
  std::uint8_t data[3] = {1, 2, 3};
  const ServerRpcHandlerDelegate rpc = onRpc;
  Relay::ServerEventHeader header;
  header.Code = static_cast<Relay::RelayMessageCode>(200);
  header.Sender = PlayerId(9);
  rpc(NativeServerEventHeader::From(header), data, 3);
  EXPECT_EQ(got.header.Code, header.Code);
  EXPECT_EQ(got.header.Sender, PlayerId(9));
  EXPECT_EQ(got.pointer, data);
  EXPECT_EQ(got.ints[0], 3);

  got = {};
  // The caller owns the list: it is passed by value to the delegate and disposed here once, after
  // the call. A callee that disposed its copy would release the same storage.
  NativeList<std::int32_t> components(4, Quenby::Native::LowLevel::AllocatorKind::Cpp);
  components.Add(11);
  components.Add(22);
  const RegisterArchetypeDelegate registerOne = registerArchetype;
  EXPECT_EQ(registerOne(NativeString256("Mod.Shape", false), components), 200);
  // "Mod.Shape" has 9 characters, and 22 is the element at index 1.
  EXPECT_EQ(got.ints[0], 9);
  EXPECT_EQ(got.ints[1], 2);
  EXPECT_EQ(got.ints[2], 22);
  components.Dispose();

  got = {};
  const SendToOneDelegate send = sendToOne;
  send(65535, data, 2, 4);
  EXPECT_EQ(got.ints[0], 65535);
  EXPECT_EQ(got.ints[1], 2);
  EXPECT_EQ(got.ints[2], 4);

  const TryResolveInternedIdDelegate resolve = tryResolve;
  NativeString256 value;
  EXPECT_EQ(resolve(1, &value), 0);
  EXPECT_EQ(resolve(0xFFFFFFFFu, &value), 1);
  EXPECT_EQ(value, NativeString256("found", false));

  const GetCurrentTimeDelegate now = currentTime;
  EXPECT_EQ(now(), 0xFFFFFFFEu);

  got = {};
  const TickSystemsDelegate tickAll = tick;
  tickAll(0.016f, 12.5f);
  // Exact comparison is right here: the floats are only passed along, with no arithmetic that
  // could round them.
  EXPECT_EQ(got.floats[0], 0.016f);
  EXPECT_EQ(got.floats[1], 12.5f);
}

}  // namespace
