/*
 * Parses JSON text into a flat array of nodes and reads typed values out of it. Boost.JSON's
 * parser sends its events to Builder, which fills a Storage: the nodes, and one text arena for
 * keys, strings and the literal text of numbers. JsonDocument owns the Storage; a JsonElement is a
 * pointer to it plus a node index, so elements and the string views they return hold as long as
 * that Storage lives. The typed getters check the node's kind first and throw when it does not
 * match.
 */
#include "server/core/json/json_document.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace Halyard::Core {

namespace JsonDetail {

enum class NumberForm : std::uint8_t { Int64, UInt64, Double };

// One value of the parsed document. Children of a container are stored contiguously; texts live in
// the document's text arena, addressed by offset so the arena may grow while parsing.
struct Node {
  JsonValueKind kind = JsonValueKind::Null;
  NumberForm form = NumberForm::Int64;
  // The length is zero for the root, for array elements and for a member whose key is empty.
  std::uint32_t keyOffset = 0;
  std::uint32_t keyLength = 0;
  std::uint32_t first = 0;  // string/number: text offset; container: index of the first child
  std::uint32_t count = 0;  // string/number: text length; container: number of children
  // For numbers, `form` tells which member is set; nodes of other kinds leave it at zero.
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } number{};
};

struct Storage {
  std::vector<Node> nodes;
  std::string text;
  std::uint32_t root = 0;

  std::string_view slice(std::uint32_t offset, std::uint32_t length) const noexcept {
    return {text.data() + offset, length};
  }
};

}  // namespace JsonDetail

using JsonDetail::Node;
using JsonDetail::NumberForm;
using JsonDetail::Storage;

namespace {

namespace bj = boost::json;

// Builds the flat node array from the parser's events: values of an open container wait on a stack
// and move into the final array, contiguously, when the container ends.
struct Builder {
  // The parser requires its handler to declare these four limits. They match the 32-bit offsets
  // and counts of Node.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  // An open container: where its children begin on the stack, and its own key, put aside until the
  // container closes.
  struct Frame {
    std::size_t start;
    std::uint32_t keyOffset;
    std::uint32_t keyLength;
  };

  Storage* storage = nullptr;
  std::vector<Node> stack;
  std::vector<Frame> frames;
  std::uint32_t keyOffset = 0;
  std::uint32_t keyLength = 0;
  std::uint32_t partStart = 0;
  bool inPart = false;

  std::uint32_t textSize() const noexcept { return static_cast<std::uint32_t>(storage->text.size()); }

  // Appends one piece of a string, key or number; returns (offset, length) once `last` is set.
  std::pair<std::uint32_t, std::uint32_t> appendText(bj::string_view piece, bool last) {
    // The parser completes one token before it starts another, so a single start offset is enough.
    // A string delivered as "ab" and then "cd" at arena offset 10 gives nothing for the first
    // piece and (10, 4) for the second.
    if (!inPart) {
      partStart = textSize();
      inPart = true;
    }
    storage->text.append(piece.data(), piece.size());
    if (!last) return {};
    inPart = false;
    return {partStart, textSize() - partStart};
  }

  // Gives the node the pending key and clears it, so that the next value does not inherit it.
  void push(Node node) {
    node.keyOffset = keyOffset;
    node.keyLength = keyLength;
    keyOffset = keyLength = 0;
    stack.push_back(node);
  }

  // The key belongs to the container, not to its first child: in {"a":[1]} the element 1 has to
  // end up without a name.
  void begin() {
    frames.push_back({stack.size(), keyOffset, keyLength});
    keyOffset = keyLength = 0;
  }

  // Moves the children from the stack to the end of the node array and leaves the container in
  // their place, as a child of the next one out. For [1,[2,3]] the inner array closes first and
  // stores 2 and 3 at 0 and 1; the outer one then stores 1 and the inner array at 2 and 3, giving
  // it first = 2 and count = 2. Children therefore come before their parent in the array.
  void end(JsonValueKind kind) {
    const Frame frame = frames.back();
    frames.pop_back();
    Node node;
    node.kind = kind;
    node.first = static_cast<std::uint32_t>(storage->nodes.size());
    node.count = static_cast<std::uint32_t>(stack.size() - frame.start);
    node.keyOffset = frame.keyOffset;
    node.keyLength = frame.keyLength;
    storage->nodes.insert(storage->nodes.end(), stack.begin() + static_cast<std::ptrdiff_t>(frame.start), stack.end());
    stack.resize(frame.start);
    stack.push_back(node);
  }

  // `s` is the last piece of the literal; earlier ones came through on_number_part, so the node
  // covers the number's whole text.
  Node numberNode(bj::string_view s) {
    const auto [offset, length] = appendText(s, true);
    Node node;
    node.kind = JsonValueKind::Number;
    node.first = offset;
    node.count = length;
    return node;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) {
    // With every container closed, the stack holds just the top-level value. It goes in last, so
    // the root is the final node: index 4 for [1,[2,3]].
    storage->nodes.push_back(stack.back());
    storage->root = static_cast<std::uint32_t>(storage->nodes.size() - 1);
    return true;
  }
  bool on_array_begin(bj::error_code&) { begin(); return true; }
  bool on_array_end(std::size_t, bj::error_code&) { end(JsonValueKind::Array); return true; }
  bool on_object_begin(bj::error_code&) { begin(); return true; }
  bool on_object_end(std::size_t, bj::error_code&) { end(JsonValueKind::Object); return true; }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { appendText(s, false); return true; }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    const auto [offset, length] = appendText(s, true);
    Node node;
    node.kind = JsonValueKind::String;
    node.first = offset;
    node.count = length;
    push(node);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { appendText(s, false); return true; }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    // Stays pending until the member's value arrives, when push() or begin() picks it up.
    std::tie(keyOffset, keyLength) = appendText(s, true);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { appendText(s, false); return true; }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    Node node = numberNode(s);
    node.form = NumberForm::Int64;
    node.number.i = i;
    push(node);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
    Node node = numberNode(s);
    node.form = NumberForm::UInt64;
    node.number.u = u;
    push(node);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    Node node = numberNode(s);
    node.form = NumberForm::Double;
    // Re-read the text so the value is the correctly rounded one; keep the parser's value only where
    // the text lies outside the range of a double.
    const char* begin = storage->text.data() + node.first;
    double exact = 0;
    // `begin` points into the arena and is taken after numberNode() has appended, since an append
    // can move the text.
    const auto res = std::from_chars(begin, begin + node.count, exact);
    node.number.d = res.ec == std::errc() ? exact : d;
    push(node);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    Node node;
    node.kind = b ? JsonValueKind::True : JsonValueKind::False;
    push(node);
    return true;
  }
  bool on_null(bj::error_code&) {
    push(Node{});
    return true;
  }
  // Comments are switched off in parse(), but the parser's handler interface still asks for these
  // two.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

[[noreturn]] void throwParseError(std::string_view input, std::size_t offset, const std::string& reason) {
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  const std::size_t column = offset - lineStart + 1;
  throw JsonException("Invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                          ": " + reason + ".",
                      line, column, offset);
}

// Stands in for the node of an element without a document, which therefore reads as Null.
const Node kNullNode{};

// Brings its own leading space, so that messages read well whether or not the element has a name.
std::string quotedName(std::string_view name) {
  return name.empty() ? std::string() : " '" + std::string(name) + "'";
}

// Folds the ASCII letters A to Z; other bytes, including those of accented letters in UTF-8, must
// match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view toString(JsonValueKind kind) noexcept {
  switch (kind) {
    case JsonValueKind::Null: return "Null";
    case JsonValueKind::False: return "False";
    case JsonValueKind::True: return "True";
    case JsonValueKind::Number: return "Number";
    case JsonValueKind::String: return "String";
    case JsonValueKind::Array: return "Array";
    case JsonValueKind::Object: return "Object";
  }
  return "Undefined";
}

// ---- JsonDocument ----

JsonDocument::JsonDocument(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
// A move hands over the Storage without relocating it, so elements taken earlier keep pointing at
// live nodes. Move assignment destroys the Storage the target held, and the elements of that one
// with it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonElement JsonDocument::root() const noexcept {
  // A moved-from document has no Storage and gives a Null element.
  return storage_ ? JsonElement(storage_.get(), storage_->root) : JsonElement();
}

JsonDocument JsonDocument::parse(std::string_view utf8, const JsonReaderOptions& options) {
  std::size_t skip = 0;
  // A UTF-8 byte order mark is stepped over, yet error offsets still count it, since they refer to
  // the caller's text.
  if (utf8.size() >= 3 && utf8.substr(0, 3) == "\xEF\xBB\xBF") skip = 3;
  // Offsets are 32-bit; nothing this server reads comes near.
  if (utf8.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
    throwParseError(utf8, 0, "the document is too large");
  }

  bj::parse_options parseOptions;
  parseOptions.max_depth = options.maxDepth;
  parseOptions.allow_comments = false;
  parseOptions.allow_trailing_commas = options.allowTrailingCommas;
  parseOptions.allow_invalid_utf8 = false;

  auto storage = std::make_unique<Storage>();
  // A first guess that spares some regrowth; the arena can grow past it because nodes keep
  // offsets, not pointers.
  storage->text.reserve(utf8.size() / 2);
  bj::basic_parser<Builder> parser(parseOptions);
  parser.handler().storage = storage.get();

  const std::string_view body = utf8.substr(skip);
  bj::error_code ec;
  // `false` says that no more input follows, so a value cut short is an error and not a pause.
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) throwParseError(utf8, skip + consumed, ec.message());
  // The parser stops after one complete value without reporting what follows, so text such as {}
  // {} is refused here.
  if (consumed < body.size()) throwParseError(utf8, skip + consumed, "unexpected text after the JSON value");
  if (!parser.done()) throwParseError(utf8, utf8.size(), "the JSON text ends early");
  return JsonDocument(std::move(storage));
}

// ---- JsonElement ----

const Node& JsonElement::node() const noexcept {
  return storage_ ? storage_->nodes[index_] : kNullNode;
}

JsonValueKind JsonElement::kind() const noexcept { return node().kind; }

bool JsonElement::isInteger() const noexcept {
  const Node& n = node();
  // Goes by how the number was written: 1.0 and 1e3 arrive as Double and do not count as integers,
  // though their values are whole.
  return n.kind == JsonValueKind::Number && n.form != NumberForm::Double;
}

std::string_view JsonElement::name() const noexcept {
  const Node& n = node();
  return storage_ ? storage_->slice(n.keyOffset, n.keyLength) : std::string_view();
}

void JsonElement::failKind(const char* expected) const {
  throw InvalidOperationException("The requested operation requires an element of type '" + std::string(expected) +
                                  "', but the target element" + quotedName(name()) + " has type '" +
                                  std::string(toString(kind())) + "'.");
}

const Node& JsonElement::expect(JsonValueKind kind) const {
  const Node& n = node();
  // failKind() needs a terminated string; toString() returns views of literals, so data() is one.
  if (n.kind != kind) failKind(toString(kind).data());
  return n;
}

const Node& JsonElement::expectNumber() const { return expect(JsonValueKind::Number); }

std::string_view JsonElement::getString() const {
  const Node& n = expect(JsonValueKind::String);
  // Points into the document's arena without copying; escapes were already decoded by the parser.
  return storage_->slice(n.first, n.count);
}

bool JsonElement::getBoolean() const {
  const Node& n = node();
  if (n.kind == JsonValueKind::True) return true;
  if (n.kind == JsonValueKind::False) return false;
  failKind("Boolean");
}

std::string_view JsonElement::getRawNumber() const {
  const Node& n = expectNumber();
  // The literal as it stood in the input, with digits that a double could not hold.
  return storage_->slice(n.first, n.count);
}

// Shared by the integer getters. The range test compares by value and does not wrap: 300 is
// refused as a Byte and -1 as a UInt32. A number in Double form is refused before that, even when
// it is whole, such as 2.0.
template <typename T>
T JsonElement::getInteger(const char* typeName) const {
  const Node& n = expectNumber();
  bool fits = false;
  if (n.form == NumberForm::Int64) {
    fits = std::in_range<T>(n.number.i);
  } else if (n.form == NumberForm::UInt64) {
    fits = std::in_range<T>(n.number.u);
  } else {
    throw FormatException("The JSON value" + quotedName(name()) + " (" + std::string(getRawNumber()) +
                          ") is not an integer.");
  }
  if (!fits) {
    throw FormatException("The JSON value" + quotedName(name()) + " (" + std::string(getRawNumber()) +
                          ") does not fit in " + typeName + ".");
  }
  // The Double form has thrown by now, so two cases remain, and the cast cannot lose anything
  // because the range was checked.
  return n.form == NumberForm::Int64 ? static_cast<T>(n.number.i) : static_cast<T>(n.number.u);
}

std::uint8_t JsonElement::getByte() const { return getInteger<std::uint8_t>("a Byte"); }
std::int16_t JsonElement::getInt16() const { return getInteger<std::int16_t>("an Int16"); }
std::uint16_t JsonElement::getUInt16() const { return getInteger<std::uint16_t>("a UInt16"); }
std::int32_t JsonElement::getInt32() const { return getInteger<std::int32_t>("an Int32"); }
std::uint32_t JsonElement::getUInt32() const { return getInteger<std::uint32_t>("a UInt32"); }
std::int64_t JsonElement::getInt64() const { return getInteger<std::int64_t>("an Int64"); }
std::uint64_t JsonElement::getUInt64() const { return getInteger<std::uint64_t>("a UInt64"); }

double JsonElement::getDouble() const {
  const Node& n = expectNumber();
  // "-0" is stored as the integer 0; keep its sign as a fraction read would.
  if (n.form == NumberForm::Int64 && n.number.i == 0 && storage_->text[n.first] == '-') return -0.0;
  // An integer beyond 2^53 may be rounded here to the nearest double; getInt64() and getUInt64()
  // return it exactly.
  double value = n.form == NumberForm::Int64    ? static_cast<double>(n.number.i)
                 : n.form == NumberForm::UInt64 ? static_cast<double>(n.number.u)
                                                : n.number.d;
  // Catches a literal whose magnitude exceeds the range of a double and was stored as infinity.
  if (!std::isfinite(value)) {
    throw FormatException("The JSON value" + quotedName(name()) + " (" + std::string(getRawNumber()) +
                          ") does not fit in a Double.");
  }
  return value;
}

// Reads the literal text straight into a float. Going through getDouble() and narrowing would
// round twice and could land on the neighbouring float.
float JsonElement::getSingle() const {
  const Node& n = expectNumber();
  const std::string_view text = storage_->slice(n.first, n.count);
  float value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is an error.
    const double wide = getDouble();
    // from_chars reports overflow and underflow with the same error, so the double tells them
    // apart: 1e-50 gives 0, -1e-50 gives -0, and 1e50 falls through to the exception.
    if (std::fabs(wide) < 1.0) return std::signbit(wide) ? -0.0f : 0.0f;
  } else if (res.ec == std::errc() && std::isfinite(value)) {
    return value;
  }
  throw FormatException("The JSON value" + quotedName(name()) + " (" + std::string(text) +
                        ") does not fit in a Single.");
}

std::size_t JsonElement::arrayLength() const { return expect(JsonValueKind::Array).count; }

JsonElement JsonElement::operator[](std::size_t index) const {
  const Node& n = expect(JsonValueKind::Array);
  if (index >= n.count) throw IndexOutOfRangeException();
  // Children are contiguous, so an element is found by adding its index, without a walk.
  return JsonElement(storage_, n.first + static_cast<std::uint32_t>(index));
}

std::size_t JsonElement::memberCount() const { return expect(JsonValueKind::Object).count; }

// Searches from the last member to the first, so the later of two equal keys wins: "a" in
// {"a":1,"a":2} gives 2. A missing member gives nullopt, but an element that is not an object
// throws.
std::optional<JsonElement> JsonElement::tryGetProperty(std::string_view name) const {
  const Node& n = expect(JsonValueKind::Object);
  // Lengths and first bytes settle most mismatches without touching the rest of the key's text.
  const Node* members = storage_->nodes.data() + n.first;
  const char* text = storage_->text.data();
  const std::size_t length = name.size();
  for (std::uint32_t i = n.count; i-- > 0;) {
    const Node& member = members[i];
    if (member.keyLength != length) continue;
    const char* key = text + member.keyOffset;
    // An empty name matches on length alone. The test has to come first: there is no first byte to
    // compare, and length - 1 would wrap around.
    if (length == 0 || (key[0] == name[0] && std::memcmp(key + 1, name.data() + 1, length - 1) == 0)) {
      return JsonElement(storage_, n.first + i);
    }
  }
  return std::nullopt;
}

// An exact match takes precedence over position: in {"Name":1,"NAME":2}, "Name" gives 1, while
// "name" has no exact match and gives 2, the later member.
std::optional<JsonElement> JsonElement::tryGetPropertyIgnoreCase(std::string_view name) const {
  if (auto exact = tryGetProperty(name)) return exact;
  // The kind needs no second check: tryGetProperty() has thrown unless this is an object.
  const Node& n = node();
  for (std::uint32_t i = n.count; i-- > 0;) {
    const Node& member = storage_->nodes[n.first + i];
    if (equalsIgnoreCase(storage_->slice(member.keyOffset, member.keyLength), name)) {
      return JsonElement(storage_, n.first + i);
    }
  }
  return std::nullopt;
}

JsonElement JsonElement::getProperty(std::string_view name) const {
  // Throws for a missing member, whereas a member present with the value null is returned as a
  // Null element.
  if (auto found = tryGetProperty(name)) return *found;
  throw KeyNotFoundException("The JSON object" + quotedName(this->name()) + " has no member '" + std::string(name) +
                             "'.");
}

JsonElement::Range JsonElement::elements() const {
  const Node& n = expect(JsonValueKind::Array);
  // The range runs over node indexes, from the first child to one past the last; an empty array
  // gives two equal ends.
  return {Iterator(storage_, n.first), Iterator(storage_, n.first + n.count)};
}

JsonElement::Range JsonElement::members() const {
  const Node& n = expect(JsonValueKind::Object);
  // Yields members in document order, duplicates included, unlike a lookup by name; name() on an
  // element gives its key.
  return {Iterator(storage_, n.first), Iterator(storage_, n.first + n.count)};
}

}  // namespace Halyard::Core
