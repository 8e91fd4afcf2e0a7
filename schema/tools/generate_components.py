#!/usr/bin/env python3
"""Generates component structs, their member bodies and client mirrors from a component schema.

Usage: generate_components.py SCHEMA.toml OUT_DIR STEM INCLUDE_PREFIX [OPS_FILES]
       generate_components.py --ops-count SCHEMA.toml    (prints the default OPS_FILES)

Writes OUT_DIR/STEM.hpp (server structs, change companions, field descriptor tables),
OUT_DIR/STEM.cpp (wire, save and lifecycle members over the shared templates),
OUT_DIR/STEM_ops_N.cpp for N below OPS_FILES (the one instantiation of typeOpsOf<T> per component,
a few components per file so that no unit instantiates the job and system templates of a whole
schema; the build fixes OPS_FILES when it is configured, so a schema that grows meanwhile only
fills its files more) and
OUT_DIR/STEM_mirror.hpp (plain client mirrors, no server dependencies). The generated code spells
out only what carries a field's name; the per-kind work lives in component_support.hpp and
component_layout.hpp. A file whose text did not change is left alone, so the build's restat
keeps its dependents from recompiling.
"""

import struct
import sys
import tomllib
from pathlib import Path

CS = "::Halyard::Relay::ComponentSupport"
NS256 = "::Quenby::Native::Container::NativeString256"
MIRROR_TYPES = "::Hly::ECS::Components::Types"

DELIVERY = {"ReliableOrdered": 2, "Unreliable": 4}

# Components per STEM_ops_N.cpp: each instantiates its registration hooks, save job and the thunks
# of its descriptor (the jobs and send system are shared code over it). Every file also parses the schema's header and
# the job templates again (about 7 s of CPU under g++, a third of a four-component file), so
# files hold ten: about 0.8 GB of compiler memory each, against 3 GB for a whole schema in one.
OPS_BATCH = 10


class SchemaError(Exception):
    pass


def fbits(value):
    return "0x%08Xu" % struct.unpack("<I", struct.pack("<f", float(value)))[0]


# name: (cpp type, size, align, kind, mirror type, saveable)
SCALARS = {
    "u8": ("std::uint8_t", 1, 1, CS + "::IntegerKind<std::uint8_t>", "std::uint8_t", True),
    "i16": ("std::int16_t", 2, 2, CS + "::IntegerKind<std::int16_t>", "std::int16_t", True),
    "u16": ("std::uint16_t", 2, 2, CS + "::IntegerKind<std::uint16_t>", "std::uint16_t", True),
    "i32": ("std::int32_t", 4, 4, CS + "::IntegerKind<std::int32_t>", "std::int32_t", True),
    "u32": ("std::uint32_t", 4, 4, CS + "::IntegerKind<std::uint32_t>", "std::uint32_t", True),
    "i64": ("std::int64_t", 8, 8, CS + "::IntegerKind<std::int64_t>", "std::int64_t", True),
    "u64": ("std::uint64_t", 8, 8, CS + "::IntegerKind<std::uint64_t>", "std::uint64_t", True),
    "f32": ("float", 4, 4, CS + "::FloatKind", "float", True),
    "vec2": ("::Halyard::Vector2", 8, 4, CS + "::VectorKind<::Halyard::Vector2>", "::Halyard::Vector2", True),
    "vec3": ("::Halyard::Vector3", 12, 4, CS + "::VectorKind<::Halyard::Vector3>", "::Halyard::Vector3", True),
    "vec4": ("::Halyard::Vector4", 16, 4, CS + "::VectorKind<::Halyard::Vector4>", "::Halyard::Vector4", True),
    "bool": ("std::uint8_t", 1, 1, CS + "::PlainBoolKind", "std::uint8_t", True),
    "string": (NS256, 256, 1, CS + "::StringKind", NS256, True),
    "PlayerId": ("::Halyard::Api::Idents::PlayerId", 2, 1, CS + "::PlayerIdKind", MIRROR_TYPES + "::PlayerIdValue", False),
    "NetworkId": ("::Halyard::Relay::NetworkId", 6, 1, CS + "::RecordKind<::Halyard::Relay::NetworkId>",
                  MIRROR_TYPES + "::NetworkIdValue", False),
    "AreaId": ("::Halyard::Api::Idents::AreaId", 256, 1, CS + "::AreaIdKind", NS256, False),
    "FullCellId": ("::Halyard::Api::Idents::FullCellId", 512, 1, CS + "::FullCellIdKind",
                   MIRROR_TYPES + "::FullCellIdValue", False),
    "NetworkedComponentMask": ("::Halyard::Relay::NetworkedComponentMask", 32, 8,
                               CS + "::RecordKind<::Halyard::Relay::NetworkedComponentMask>",
                               MIRROR_TYPES + "::ComponentMaskValue", False),
}

HASHES = {
    "NativeStringHash256": "::Quenby::Native::Container::NativeStringHash256",
    "ByteHash": "::Quenby::Native::Container::ByteHash",
    "UIntHash": "::Quenby::Native::Container::UIntHash",
}


def lower_camel(name):
    return name[0].lower() + name[1:]


class Field:
    pass


def resolve_scalar(schema_types, spec, where):
    """Type facts of a scalar (also used for list elements and dictionary keys and values)."""
    tname = spec["type"]
    if tname in SCALARS:
        cpp, size, align, kind, mirror, saveable = SCALARS[tname]
    elif tname in schema_types:
        t = schema_types[tname]
        cpp, size, align = t["cpp"], t["size"], t["align"]
        mirror = t.get("mirror", cpp)
        if t.get("kind") == "enum":
            kind = "%s::IntegerKind<%s>" % (CS, cpp)
            saveable = True
        else:
            kind = "%s::RecordKind<%s>" % (CS, cpp)
            saveable = bool(t.get("saveable", False))
    else:
        raise SchemaError("%s: unknown type %r" % (where, tname))
    value = "bool" if tname == "bool" else cpp
    flags = [k for k in ("half", "quantize", "angle", "interned", "bool_as_byte", "wire") if k in spec]
    if len(flags) > 1:
        raise SchemaError("%s: at most one of half, quantize, angle, interned, bool_as_byte, wire" % where)
    if "half" in spec:
        if tname == "f32":
            kind = CS + "::HalfFloatKind"
        elif tname in ("vec2", "vec3"):
            kind = "%s::HalfVectorKind<%s>" % (CS, cpp)
        else:
            raise SchemaError("%s: half needs f32, vec2 or vec3" % where)
    if "quantize" in spec:
        lo, hi, bits = spec["quantize"]
        if bits not in (8, 16, 24):
            raise SchemaError("%s: quantized fields use 8, 16 or 24 bits" % where)
        args = "%s, %s, %d" % (fbits(lo), fbits(hi), bits)
        if tname == "f32":
            kind = "%s::QuantizedFloatKind<%s>" % (CS, args)
        elif tname == "vec3":
            kind = "%s::QuantizedVector3Kind<%s>" % (CS, args)
        else:
            raise SchemaError("%s: quantize needs f32 or vec3" % where)
    if "angle" in spec:
        if tname != "f32" or spec["angle"] not in (8, 16, 24):
            raise SchemaError("%s: angle needs f32 and 8, 16 or 24 bits" % where)
        kind = "%s::AngleKind<%d>" % (CS, spec["angle"])
    if "interned" in spec:
        if tname != "string":
            raise SchemaError("%s: interned needs a string" % where)
        kind = CS + "::InternedKind"
    if spec.get("bool_as_byte"):
        if tname != "bool":
            raise SchemaError("%s: bool_as_byte needs a bool" % where)
        kind = CS + "::BoolByteKind"
    if "wire" in spec:
        if spec["wire"] != "varushort" or tname != "u16":
            raise SchemaError("%s: the only wire override is varushort on u16" % where)
        kind = CS + "::VarUShortKind"
    return cpp, size, align, kind, mirror, saveable, value


def load(path):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    types = doc.get("types", {})
    comps = []
    seen = set()
    for c in doc.get("component", []):
        name = c["name"]
        if name in seen:
            raise SchemaError("component %s declared twice" % name)
        seen.add(name)
        fields = []
        for i, spec in enumerate(c.get("field", [])):
            where = "%s.%s" % (name, spec.get("name", "?"))
            f = Field()
            f.name = spec["name"]
            f.index = i
            f.storage = "_" + lower_camel(f.name)
            f.saved = not spec.get("save_ignore", False)
            f.offset = spec.get("offset")
            f.capacity = spec.get("capacity", 8)
            f.interned = bool(spec.get("interned")) or bool(spec.get("element", {}).get("interned"))
            if f.offset is None:
                raise SchemaError("%s: every field states its expected offset" % where)
            t = spec["type"]
            if t == "list":
                e = resolve_scalar(types, spec["element"], where + "[element]")
                f.collection = "list"
                f.elem_cpp, f.elem_kind, f.elem_mirror = e[0], e[3], e[4]
                f.cpp = "::Quenby::Native::Container::NativeList<%s>" % f.elem_cpp
                f.mirror = "::Quenby::Native::Container::NativeList<%s>" % f.elem_mirror
                f.kind = "%s::ListKind<%s>" % (CS, f.elem_kind)
                f.size, f.align, f.saveable, f.value = 24, 8, e[5], f.cpp
            elif t == "dictionary":
                k = resolve_scalar(types, spec["key"], where + "[key]")
                v = resolve_scalar(types, spec["value"], where + "[value]")
                h = HASHES.get(spec["hash"])
                if h is None:
                    raise SchemaError("%s: unknown hash policy %r" % (where, spec["hash"]))
                f.collection = "dictionary"
                f.key_cpp, f.val_cpp = k[0], v[0]
                f.cpp = "::Quenby::Native::Container::NativeDictionary<%s, %s, %s>" % (k[0], v[0], h)
                f.mirror = "::Quenby::Native::Container::NativeDictionary<%s, %s, %s>" % (k[4], v[4], h)
                f.kind = "%s::DictionaryKind<%s, %s, %s>" % (CS, k[3], v[3], h)
                f.size, f.align, f.saveable, f.value = 48, 8, k[5] and v[5], f.cpp
            else:
                f.collection = None
                f.cpp, f.size, f.align, f.kind, f.mirror, f.saveable, f.value = resolve_scalar(types, spec, where)
            fields.append(f)
        n = len(fields)
        if n < 1 or n > 64:
            raise SchemaError("%s: 1 to 64 fields" % name)
        mask_bytes = 1 if n <= 8 else 4 if n <= 32 else 8
        comp = dict(c)
        comp["fields"] = fields
        comp["mask"] = {1: "std::uint8_t", 4: "std::uint32_t", 8: "std::uint64_t"}[mask_bytes]
        comp["mask_bytes"] = mask_bytes
        comp["savable"] = bool(c.get("savable", False))
        comp["trailing_masks"] = bool(c.get("emit_dirty_mask", False))
        if "size" not in c or "mask_offsets" not in c:
            raise SchemaError("%s: the expected size and mask offsets are part of the schema" % name)
        if comp["savable"]:
            for f in fields:
                if f.saved and not f.saveable:
                    raise SchemaError("%s.%s: this type has no save form; mark it save_ignore" % (name, f.name))
        if "delivery" in c and c["delivery"] not in DELIVERY:
            raise SchemaError("%s: delivery is ReliableOrdered or Unreliable" % name)
        if any(f.interned for f in fields) and c.get("delivery", "ReliableOrdered") != "ReliableOrdered":
            raise SchemaError("%s: an interned field needs ReliableOrdered delivery" % name)
        check_layout(comp)
        comps.append(comp)
    return doc, comps


def check_layout(comp):
    """Natural layout as the compiler will make it; a disagreement with the declared offsets is
    reported here already, before the static_asserts would."""
    members = [(None, comp["mask_bytes"], comp["mask_bytes"])] * 2
    fields = [(f, f.size, f.align) for f in comp["fields"]]
    order = fields + members if comp["trailing_masks"] else members + fields
    offset, largest, mask_offsets = 0, 1, []
    for f, size, align in order:
        offset = (offset + align - 1) // align * align
        largest = max(largest, align)
        if f is None:
            mask_offsets.append(offset)
        elif f.offset != offset:
            raise SchemaError("%s.%s: declared offset %d, natural layout gives %d" % (comp["name"], f.name, f.offset, offset))
        offset += size
    size = (offset + largest - 1) // largest * largest
    if size != comp["size"]:
        raise SchemaError("%s: declared size %d, natural layout gives %d" % (comp["name"], comp["size"], size))
    if mask_offsets != list(comp["mask_offsets"]):
        raise SchemaError("%s: declared mask offsets %s, natural layout gives %s" % (comp["name"], comp["mask_offsets"], mask_offsets))


def arg(f):
    return "bool" if f.value == "bool" else "const %s&" % f.value


def emit_field_members(c, f):
    name, cname, i = f.name, c["name"], f.index
    tick = "&ChangeComponent::%sLastChanged" % name
    stamp = "%s::stampField<%s, %s>(entityId);" % (CS, cname, tick)
    out = [
        "  // %s" % name,
        "  bool Is%sDirty() const noexcept { return ((_dirtyMask >> %d) & 1u) != 0; }" % (name, i),
        "  void Set%sDirty() noexcept { %s::markField(*this, %d); }" % (name, CS, i),
    ]
    if f.collection is None:
        out += [
            "  %s %s() const noexcept { return %s::get(%s); }" % (f.value, name, f.kind, f.storage),
            "  void %s(%s value) { %s::setValue<%s>(*this, %s, value, %d); }" % (name, arg(f), CS, f.kind, f.storage, i),
            "  void %s_SetFromApi(%s value, std::int32_t entityId) {" % (name, arg(f)),
            "    %s::setValueFromApi<%s>(*this, %s, value, %d);" % (CS, f.kind, f.storage, i),
            "    " + stamp,
            "  }",
        ]
    else:
        s, T = f.storage, f.cpp
        out += [
            "  %s Get%s() const { return %s::collectionHeader(%s); }" % (T, name, CS, s),
            "  void Set%s(const %s& value) { if (%s::apply(%s, value)) %s::markField(*this, %d); }" % (name, T, f.kind, s, CS, i),
            "  std::int32_t %sCount() const { return %s.Count(); }" % (name, s),
            "  void %s_SetFromApi(%s value, std::int32_t entityId) {" % (name, T),
            "    if (%s::apply(%s, value)) %s::markFieldFromApi(*this, %d);" % (f.kind, s, CS, i),
            "    " + stamp,
            "  }",
        ]
        mark = "%s::markField(*this, %d);" % (CS, i)
        if f.collection == "list":
            E = f.elem_cpp
            out += [
                "  %s Get%s(std::int32_t index) const { return %s[index]; }" % (E, name, s),
                "  void Set%s(std::int32_t index, const %s& value) { if (%s.TrySet(index, value)) %s }" % (name, E, s, mark),
                "  bool Contains%s(const %s& value) const { return %s.Contains(value); }" % (name, E, s),
                "  void Add%s(const %s& value) { %s.Add(value); %s }" % (name, E, s, mark),
                "  void Insert%s(std::int32_t index, const %s& value) { %s.Insert(index, value); %s }" % (name, E, s, mark),
                "  %s RemoveAt%s(std::int32_t index) { %s removed = %s.RemoveAt(index); %s return removed; }" % (E, name, E, s, mark),
                "  void Clear%s() { %s.Clear(); %s }" % (name, s, mark),
            ]
        else:
            K, V = f.key_cpp, f.val_cpp
            out += [
                "  %s Get%s(const %s& key) const { return %s[key]; }" % (V, name, K, s),
                "  void Set%s(const %s& key, const %s& value) { if (%s::setDictionaryValue(%s, key, value)) %s }" % (name, K, V, CS, s, mark),
                "  bool Contains%sKey(const %s& key) const { return %s.ContainsKey(key); }" % (name, K, s),
                "  bool Contains%s(const %s& key, const %s& value) const { return %s::dictionaryContains(%s, key, value); }" % (name, K, V, CS, s),
                "  bool TryGet%sValue(const %s& key, %s& value) const { return %s.TryGetValue(key, value); }" % (name, K, V, s),
                "  bool Add%s(const %s& key, const %s& value) { const bool added = %s.TryAdd(key, value); %s return added; }" % (name, K, V, s, mark),
                "  bool Remove%s(const %s& key) { const bool removed = %s.Remove(key); %s return removed; }" % (name, K, s, mark),
                "  void Clear%s() { %s.Clear(); %s }" % (name, s, mark),
            ]
    out.append("  void %sNotifyChanged(std::int32_t entityId) { %s }" % (name, stamp))
    return out


def emit_component(c, qualified_ns):
    name, fields, mask = c["name"], c["fields"], c["mask"]
    out = []
    if c.get("doc"):
        out += ["// " + line for line in c["doc"].strip().splitlines()]
    bases = "%s::GeneratedComponent<%s, %s, %d>" % (CS, name, mask, len(fields))
    if c.get("save_tagged"):
        bases += ", ISaveTaggedComponent<%s>" % name
    out.append("struct %s : %s {" % (name, bases))
    if c.get("save_tagged"):
        out.append('  static constexpr std::string_view SaveKey = "%s";' % name)
    out.append("  // Per-field change ticks: a component of its own on the same entity.")
    out.append("  struct ChangeComponent {")
    out.append('    static constexpr std::string_view ComponentKey = "%s.ChangeComponent";' % name)
    for f in fields:
        out.append("    std::uint32_t %sLastChanged{};" % f.name)
    out.append("  };")
    out.append("  struct Fields;")
    out.append("")
    out.append('  static constexpr std::string_view ComponentName = "%s";' % name)
    out.append("  static constexpr bool IsNetworked = %s;" % str(c.get("networked", True)).lower())
    out.append("  static constexpr std::uint8_t Delivery = %d;" % DELIVERY[c.get("delivery", "ReliableOrdered")])
    out.append("  static constexpr bool IsServerAuthoritative = %s;" % str(c.get("server_authoritative", False)).lower())
    out.append("  static constexpr bool IsNativeMirrored = %s;" % str(c.get("native", False)).lower())
    out.append("  static constexpr bool HasInternedFields = %s;" % str(any(f.interned for f in fields)).lower())
    out.append("")
    members = ["  %s _dirtyMask{};" % mask, "  %s _apiMask{};" % mask]
    storage = ["  %s %s{};" % (f.cpp, f.storage) for f in fields]
    out += (storage + members) if c["trailing_masks"] else (members + storage)
    out.append("")
    for f in fields:
        out += emit_field_members(c, f)
    out.append("")
    out += [
        "  void Serialize(::Halyard::Core::ByteWriter& writer) const;",
        "  void Deserialize(::Halyard::Core::ByteReader& reader);",
        "  void DeserializeTracking(::Halyard::Core::ByteReader& reader, std::int32_t entityId);",
        "  void WriteDelta(::Halyard::Core::ByteWriter& writer) const;",
        "  void ReadDelta(::Halyard::Core::ByteReader& reader);",
        "  void ReadDeltaTracking(::Halyard::Core::ByteReader& reader, std::int32_t entityId);",
        "  // False when a field the bytes carry holds a NaN or infinite float; parses a copy of the reader.",
        "  static bool IsSnapshotFinite(::Halyard::Core::ByteReader reader);",
        "  static bool IsDeltaFinite(::Halyard::Core::ByteReader reader);",
        "  void Assign(const %s& other);" % name,
    ]
    if c["savable"]:
        out += [
            '  static constexpr std::string_view SaveName() noexcept { return "%s"; }' % c.get("save_name", name),
            "  static constexpr std::uint16_t SaveVersion() noexcept { return %d; }" % c.get("save_version", 1),
            "  void WriteSave(::Halyard::Core::JsonWriter& writer) const;",
            "  void ReadSave(const ::Halyard::Core::JsonElement& reader);",
        ]
    if any(f.collection for f in fields):
        if c.get("init", True):
            out.append("  void Init(::Quenby::Native::LowLevel::AllocatorKind allocatorKind);")
        out.append("  void Dispose();")
        out.append("  void DisposeCreated();")
    if c.get("indexed"):
        f = next((f for f in fields if f.name == c["indexed"]), None)
        if f is None:
            raise SchemaError("%s: indexed names no field" % name)
        out.append("  %s GetIndexedValue() const noexcept { return %s; }" % (f.cpp, f.storage))
    if c.get("members"):
        out.append("  // Hand-written; defined beside the schema's other C++.")
        out += ["  " + line for line in c["members"]]
    out.append("};")
    out.append("")
    # Descriptor table
    out.append("struct %s::Fields {" % name)
    for f in fields:
        D = "::Halyard::Api::Mapping::Data::Field<%s, %s>" % (name, f.value)
        if f.collection:
            getter = "[](const %s& c) { return c.%s; }" % (name, f.storage)
            setter = "[](%s& c, %s v) { c.Set%s(v); }" % (name, f.value, f.name)
        else:
            getter = "[](const %s& c) { return c.%s(); }" % (name, f.name)
            setter = "[](%s& c, %s v) { c.%s(v); }" % (name, f.value, f.name)
        out.append("  static constexpr %s %s{" % (D, f.name))
        out.append("      %s," % getter)
        out.append("      %s," % setter)
        out.append("      [](%s& c, %s v, std::int32_t id) { c.%s_SetFromApi(v, id); }," % (name, f.value, f.name))
        out.append("      [](const %s& c) { return %s::apiBitSet(c, %d); }, %d};" % (name, CS, f.index, f.index))
    out.append("  // Calls fn with each descriptor in field order.")
    out.append("  template <class Fn>")
    out.append("  static void forEach(Fn&& fn) { %s }" % " ".join("fn(%s);" % f.name for f in fields))
    out.append("};")
    out.append("")
    out.append("static_assert(sizeof(%s) == %d);" % (name, c["size"]))
    out.append("static_assert(offsetof(%s, _dirtyMask) == %d && offsetof(%s, _apiMask) == %d);"
               % (name, c["mask_offsets"][0], name, c["mask_offsets"][1]))
    for f in fields:
        out.append("static_assert(offsetof(%s, %s) == %d);" % (name, f.storage, f.offset))
    out.append("static_assert(std::is_trivially_copyable_v<%s> && std::is_standard_layout_v<%s>);" % (name, name))
    out.append("static_assert(sizeof(%s::ChangeComponent) == %d);" % (name, 4 * len(fields)))
    out.append("")
    return out


def emit_header(doc, comps, stem):
    ns = doc["namespace"]
    out = [
        "// Generated from the component schema by schema/tools/generate_components.py. Do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "#include <tuple>",
        "#include <type_traits>",
        "",
        '#include "server/replication/component_field.hpp"',
        '#include "server/replication/component_mask.hpp"',
        '#include "server/replication/component_support.hpp"',
        '#include "server/replication/sync/type_ops_fwd.hpp"',
    ]
    for inc in doc.get("includes", []):
        out.append('#include "%s"' % inc)
    out += ["", "namespace %s {" % ns, ""]
    for c in comps:
        out += emit_component(c, ns)
    groups = {}
    for c in comps:
        if c.get("registration"):
            groups.setdefault(c["registration"], []).append(c["name"])
    for group, names in groups.items():
        out.append("// Registration order of %s: it fixes the networked ids." % group)
        out.append("using %sOrder = std::tuple<%s>;" % (group, ", ".join(names)))
        out.append("")
    out.append("}  // namespace %s" % ns)
    out.append("")
    out.append("// Instantiated once, in %s_ops_N.cpp." % stem)
    for t in ops_types(comps):
        out.append("extern template const ::Halyard::Relay::TypeOps& ::Halyard::Relay::typeOpsOf<::%s::%s>();" % (ns, t))
    return "\n".join(out) + "\n"


def ops_types(comps):
    """The types whose typeOpsOf<T> the generated files instantiate: every component, and the change
    companion of each networked one (its record is built with the component's)."""
    out = []
    for c in comps:
        out.append(c["name"])
        if c.get("networked", True):
            out.append(c["name"] + "::ChangeComponent")
    return out


def ops_count(comps):
    return max(1, (len(comps) + OPS_BATCH - 1) // OPS_BATCH)


def ops_batches(comps, files):
    """Contiguous, nearly equal shares of the components over `files` files (some may be empty)."""
    out, start = [], 0
    for i in range(files):
        end = start + (len(comps) - start) // (files - i) + (1 if (len(comps) - start) % (files - i) else 0)
        out.append(comps[start:end])
        start = end
    return out


def emit_ops_source(doc, batch, stem, prefix):
    ns = doc["namespace"]
    if not batch:
        return "// Generated by schema/tools/generate_components.py: no component falls to this file.\n"
    out = [
        "// Generated from the component schema by schema/tools/generate_components.py. Do not edit.",
        '#include "%s/%s.hpp"' % (prefix, stem) if prefix else '#include "%s.hpp"' % stem,
        "",
        '#include "server/replication/sync/type_ops_of.hpp"',
        "",
    ]
    for t in ops_types(batch):
        out.append("template const ::Halyard::Relay::TypeOps& ::Halyard::Relay::typeOpsOf<::%s::%s>();" % (ns, t))
    return "\n".join(out) + "\n"


def emit_source(doc, comps, stem, prefix):
    ns = doc["namespace"]
    out = [
        "// Generated from the component schema by schema/tools/generate_components.py. Do not edit.",
        '#include "%s/%s.hpp"' % (prefix, stem) if prefix else '#include "%s.hpp"' % stem,
        "",
        '#include "server/replication/component_layout.hpp"',
        "",
        "namespace %s {" % ns,
        "",
        "namespace {",
        "namespace cs = ::Halyard::Relay::ComponentSupport;",
    ]
    for c in comps:
        name = c["name"]
        out.append("")
        out.append("using %sLayout = cs::FieldList<%s," % (name, name))
        specs = []
        for f in c["fields"]:
            specs.append("    cs::FieldSpec<%s, &%s::%s, &%s::ChangeComponent::%sLastChanged, %s, %d>"
                         % (f.kind, name, f.storage, name, f.name, str(f.saved).lower(), f.capacity if f.collection else 0))
        out.append(",\n".join(specs) + ">;")
        if c["savable"]:
            out.append("constexpr std::string_view %sNames[] = {%s};" % (name, ", ".join('"%s"' % f.name for f in c["fields"])))
    out.append("}  // namespace")
    for c in comps:
        n, L = c["name"], c["name"] + "Layout"
        out += [
            "",
            "void %s::Serialize(::Halyard::Core::ByteWriter& writer) const { cs::serialize<%s>(*this, writer); }" % (n, L),
            "void %s::Deserialize(::Halyard::Core::ByteReader& reader) { cs::deserialize<%s>(*this, reader); }" % (n, L),
            "void %s::DeserializeTracking(::Halyard::Core::ByteReader& reader, std::int32_t entityId) {" % n,
            "  cs::deserializeTracking<%s>(*this, reader, entityId);" % L,
            "}",
            "void %s::WriteDelta(::Halyard::Core::ByteWriter& writer) const { cs::writeDelta<%s>(*this, writer); }" % (n, L),
            "void %s::ReadDelta(::Halyard::Core::ByteReader& reader) { cs::readDelta<%s>(*this, reader); }" % (n, L),
            "void %s::ReadDeltaTracking(::Halyard::Core::ByteReader& reader, std::int32_t entityId) {" % n,
            "  cs::readDeltaTracking<%s>(*this, reader, entityId);" % L,
            "}",
            "bool %s::IsSnapshotFinite(::Halyard::Core::ByteReader reader) { return cs::isSnapshotFinite<%s, %s>(reader); }" % (n, L, n),
            "bool %s::IsDeltaFinite(::Halyard::Core::ByteReader reader) { return cs::isDeltaFinite<%s, %s>(reader); }" % (n, L, n),
            "void %s::Assign(const %s& other) { cs::assign<%s>(*this, other); }" % (n, n, L),
        ]
        if c["savable"]:
            out += [
                "void %s::WriteSave(::Halyard::Core::JsonWriter& writer) const { cs::writeSave<%s>(*this, writer, %sNames); }" % (n, L, n),
                "void %s::ReadSave(const ::Halyard::Core::JsonElement& reader) { cs::readSave<%s>(*this, reader, %sNames); }" % (n, L, n),
            ]
        if any(f.collection for f in c["fields"]):
            if c.get("init", True):
                out.append("void %s::Init(::Quenby::Native::LowLevel::AllocatorKind allocatorKind) { cs::init<%s>(*this, allocatorKind); }" % (n, L))
            out.append("void %s::Dispose() { cs::dispose<%s>(*this); }" % (n, L))
            out.append("void %s::DisposeCreated() { cs::disposeCreated<%s>(*this); }" % (n, L))
    out += ["", "}  // namespace %s" % ns]
    return "\n".join(out) + "\n"


def emit_mirror(doc, comps, stem):
    mirrored = [c for c in comps if c.get("native", False)]
    out = [
        "// Generated from the component schema by schema/tools/generate_components.py. Do not edit.",
        "// Client mirrors: the same layout as the server's components, plain data only.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <type_traits>",
        "",
        '#include "native/float_encoding.hpp"',
        '#include "native/native_dictionary.hpp"',
        '#include "native/native_list.hpp"',
        '#include "native/native_string.hpp"',
        '#include "schema/component_mirror_types.hpp"',
    ]
    for inc in doc.get("mirror_includes", []):
        out.append('#include "%s"' % inc)
    out += ["", "namespace Hly::ECS::Components {", ""]
    for c in mirrored:
        name, mask = c["name"], c["mask"]
        out.append("struct %s {" % name)
        members = ["  %s _dirtyMask{};" % mask, "  %s _apiMask{};" % mask]
        storage = ["  %s %s{};" % (f.mirror, f.storage) for f in c["fields"]]
        out += (storage + members) if c["trailing_masks"] else (members + storage)
        out.append("};")
        out.append("static_assert(sizeof(%s) == %d);" % (name, c["size"]))
        out.append("static_assert(offsetof(%s, _dirtyMask) == %d && offsetof(%s, _apiMask) == %d);"
                   % (name, c["mask_offsets"][0], name, c["mask_offsets"][1]))
        for f in c["fields"]:
            out.append("static_assert(offsetof(%s, %s) == %d);" % (name, f.storage, f.offset))
        out.append("static_assert(std::is_trivially_copyable_v<%s> && std::is_standard_layout_v<%s>);" % (name, name))
        out.append("")
    out.append("}  // namespace Hly::ECS::Components")
    return "\n".join(out) + "\n"


def write_output(path, text):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.is_file() and path.read_text() == text:
        return
    path.write_text(text)


def main(argv):
    if len(argv) == 3 and argv[1] == "--ops-count":
        try:
            _, comps = load(argv[2])
        except (SchemaError, KeyError, ValueError) as e:
            print("%s: %s" % (argv[2], e), file=sys.stderr)
            return 1
        print(ops_count(comps))
        return 0
    if len(argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        return 2
    schema, out_dir, stem, prefix = argv[1], Path(argv[2]), argv[3], argv[4]
    try:
        doc, comps = load(schema)
    except (SchemaError, KeyError, ValueError) as e:
        print("%s: %s" % (schema, e), file=sys.stderr)
        return 1
    write_output(out_dir / (stem + ".hpp"), emit_header(doc, comps, stem))
    write_output(out_dir / (stem + ".cpp"), emit_source(doc, comps, stem, prefix))
    write_output(out_dir / (stem + "_mirror.hpp"), emit_mirror(doc, comps, stem))
    files = int(argv[5]) if len(argv) == 6 else ops_count(comps)
    for i, batch in enumerate(ops_batches(comps, files)):
        write_output(out_dir / ("%s_ops_%d.cpp" % (stem, i)), emit_ops_source(doc, batch, stem, prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
