/*
 * Builds the name of the delegate type nested in a managed type and asks the loader for a method
 * pointer with that signature.
 */
#include "client/managed/ManagedHosting.h"

#include <stdexcept>

namespace Hly {

hly::WString DelegateTypeName(hly::WStringView typeName, hly::WStringView methodName) {
  // The first comma outside generic-argument brackets: commas inside "[[…]]" separate the
  // arguments' own assembly names.
  std::size_t comma = hly::WStringView::npos;
  // In "N.T[[A, B]], C" the comma after A is at depth 2 and is passed over; the one before C is at
  // depth 0 and ends the type part.
  int depth = 0;
  for (std::size_t i = 0; i < typeName.size(); ++i) {
    const hly_wchar c = typeName[i];
    if (c == HLY_W('[')) {
      ++depth;
    } else if (c == HLY_W(']')) {
      // A stray closing bracket must not take the depth below zero, or later commas would not be
      // seen.
      if (depth > 0) --depth;
    } else if (c == HLY_W(',') && depth == 0) {
      comma = i;
      break;
    }
  }
  if (typeName.empty() || comma == hly::WStringView::npos) {
    throw std::invalid_argument("typeName must be assembly-qualified, e.g. 'Namespace.Type, Assembly'");
  }
  const hly::WStringView typePart = typeName.substr(0, comma);
  // Keeps its leading comma, so it can be appended unchanged.
  const hly::WStringView assemblyPart = typeName.substr(comma);
  hly::WStringView baseName = typePart;
  hly::WStringView genericPart;
  if (typePart.size() > 1) {
    if (const std::size_t open = typePart.find(HLY_W("[[")); open != hly::WStringView::npos) {
      // The nested name goes before the generic arguments: with method Run, "N.T[[A, B]], C"
      // becomes "N.T+RunDelegate[[A, B]], C".
      baseName = typePart.substr(0, open);
      genericPart = typePart.substr(open);
    }
  }
  hly::WString out(baseName);
  out += HLY_W('+');
  out += methodName;
  out += HLY_W("Delegate");
  out += genericPart;
  out += assemblyPart;
  return out;
}

DotNetLoader::EntryPoint GetManagedFunctionPointer(const DotNetLoader& loader, const hly_wchar* assemblyPath,
                                                   hly::WStringView typeName, hly::WStringView methodName) {
  const hly::WString delegateType = DelegateTypeName(typeName, methodName);
  // A view need not end in a null, so owned copies supply the terminated strings.
  const hly::WString type(typeName);
  const hly::WString method(methodName);
  return loader.GetFunctionPointer(assemblyPath, type.c_str(), method.c_str(), delegateType.c_str());
}

}  // namespace Hly
