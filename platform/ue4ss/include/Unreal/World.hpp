#pragma once
// The world objects live in, and spawning actors into it. Used by the marker control.
#include <Unreal/AActor.hpp>
#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

struct FVector {
  double X = 0, Y = 0, Z = 0;
};
struct FRotator {
  double Pitch = 0, Yaw = 0, Roll = 0;
};

class HLY_STANDIN_API UWorld : public UObject {
 public:
  // Game thread (a violation elsewhere). A new actor of the class, outer this world, named
  // "<class name>_<n>"; null for a null class or when the test made spawns fail.
  // assumption: location and rotation are not modelled (the plug-in passes neither).
  AActor* SpawnActor(UClass* cls, const FVector* location, const FRotator* rotation);
};

}  // namespace RC::Unreal
