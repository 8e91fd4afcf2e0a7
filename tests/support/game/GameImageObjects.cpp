// The UE4SS stand-in's object array placed in the fake image: apart from GameImageBuilder.cpp, so
// that programs without the engine's scripting layer can build images.
#include "hly/standin/ue4ss.h"
#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

void* GameImageBuilder::ObjectArrayBlock(std::uint64_t offset) {
  auto* block = Global(offset, RC::Unreal::FChunkedFixedUObjectArray{});
  hly::standin::ue::UseObjectArrayBlock(block);
  resetObjects_ = hly::standin::ue::ObjectArray() == block ? &hly::standin::ue::Reset : nullptr;
  return block;
}

}  // namespace hly::test
