// Field descriptors: typed access to one field of a generated component for code that knows
// nothing of the component's layout. Each generated component carries a nested `Fields` table of
// these, one per field in declaration order, built from stateless functions at compile time.
#pragma once

#include <cstdint>

namespace Halyard::Api::Mapping::Data {

template <class TComponent, class TValue>
using FieldSetterDelegate = void (*)(TComponent& component, TValue value);

template <class TComponent, class TValue>
using FieldSetterFromApiDelegate = void (*)(TComponent& component, TValue value, std::int32_t id);

template <class TComponent, class TValue>
struct Field {
  TValue (*Getter)(const TComponent& component);
  FieldSetterDelegate<TComponent, TValue> Setter;
  FieldSetterFromApiDelegate<TComponent, TValue> SetterFromApi;
  bool (*IsChangedFromApi)(const TComponent& component);
  std::int32_t BitIndex;
};

}  // namespace Halyard::Api::Mapping::Data
