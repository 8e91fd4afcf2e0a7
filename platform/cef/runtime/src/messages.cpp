// Runtime objects the client and the page exchange: process messages (plain, or over one shared
// region), their builders and regions, drag data, and strings made for the caller. Each counts as a
// runtime object while referenced, so one still held at shutdown is reported.
#include "include/capi/cef_drag_data_capi.h"
#include "include/capi/cef_process_message_capi.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "hly/standin/cef.h"
#include "internal.h"

namespace hly::standin::cef {

namespace {

using detail::RegionBytes;
using Bytes = std::shared_ptr<RegionBytes>;

// Registry shared by the code below. The two sets hold addresses of live messages and drag data,
// so a pointer from the client can be recognised before anything is read through it. The lock also
// covers the one-shot failure flag.
struct Objects {
  std::mutex lock;
  std::set<const void*> messages;
  std::set<const void*> dragData;
  bool failNextBuilder = false;
};
// Never destroyed, so an object released during static destruction still finds the lock and the
// sets.
Objects& O() {
  static Objects* o = new Objects;
  return *o;
}

// A null structure and null text both read as empty. The length decides the extent, so no
// terminator is needed and embedded zeros survive.
std::u16string Text(const cef_string_t* s) {
  if (s == nullptr || s->str == nullptr) return {};
  return std::u16string(s->str, s->length);
}

void FreeText(char16* text) { delete[] text; }

// A counted runtime structure: the structure first, so its pointer is the object's.
template <typename Self, typename C>
struct CountedObject {
  // Must stay the first member, and the type must gain no virtual functions: From casts the C
  // structure's address straight back to the object. The braces zero it, so callbacks not assigned
  // later are null.
  C c{};
  // Starts at one: that reference belongs to whoever receives the new object.
  std::atomic<int> refs{1};
  std::set<const void*>* registry = nullptr;  // where the runtime finds it again, if anywhere

  static Self* From(const void* self) { return reinterpret_cast<Self*>(const_cast<void*>(self)); }
  // Called from the derived constructor. The object, its C structure and the base record share one
  // address, which is why inserting this here and erasing self in release name the same entry.
  void InitBase(std::set<const void*>* in = nullptr) {
    c.base.size = sizeof(C);
    c.base.add_ref = [](cef_base_ref_counted_t* self) { From(self)->refs.fetch_add(1); };
    // Returns 1 only when this call destroyed the object. The address leaves the registry before
    // the delete, so a later lookup does not match freed memory. The guard ends first too, because
    // the destructor calls CountObject, which takes the runtime state's own lock.
    c.base.release = [](cef_base_ref_counted_t* self) -> int {
      if (From(self)->refs.fetch_sub(1) != 1) return 0;
      if (From(self)->registry != nullptr) {
        std::lock_guard guard(O().lock);
        From(self)->registry->erase(self);
      }
      delete From(self);
      return 1;
    };
    c.base.has_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() == 1; };
    c.base.has_at_least_one_ref = [](cef_base_ref_counted_t* self) -> int { return From(self)->refs.load() >= 1; };
    detail::CountObject(1);
    if (in != nullptr) {
      registry = in;
      std::lock_guard guard(O().lock);
      in->insert(this);
    }
  }
  ~CountedObject() { detail::CountObject(-1); }
};

// A client-side view of a message's bytes. It shares ownership of them, so it stays readable after
// the message has been sent or released.
struct Region : CountedObject<Region, cef_shared_memory_region_t> {
  Bytes bytes;
  explicit Region(Bytes b) : bytes(std::move(b)) {
    InitBase();
    c.is_valid = [](cef_shared_memory_region_t* self) -> int { return From(self)->bytes != nullptr; };
    // Relies on non-null bytes; get_shared_memory_region makes a Region only when it has some.
    c.size = [](cef_shared_memory_region_t* self) -> size_t { return From(self)->bytes->size(); };
    // Read-only for the receiver; the pointer is non-const only because the interface says so.
    c.memory = [](cef_shared_memory_region_t* self) -> void* { return From(self)->bytes->data(); };
  }
};

// Valid until TakeMessage empties it, and never valid again after that. The name stays readable
// afterwards, while the region is gone.
struct Message : CountedObject<Message, cef_process_message_t> {
  // Guards valid and region, which sending changes while another thread may ask for the region.
  std::mutex lock;
  std::u16string name;
  Bytes region;  // null for a plain message
  bool valid = true;

  Message(std::u16string n, Bytes r) : name(std::move(n)), region(std::move(r)) {
    InitBase(&O().messages);
    c.is_valid = [](cef_process_message_t* self) -> int {
      std::lock_guard guard(From(self)->lock);
      return From(self)->valid;
    };
    c.get_name = [](cef_process_message_t* self) { return detail::MakeUserfree(From(self)->name); };
    // Each call makes a new Region with its own reference for the caller. A plain message and one
    // already sent both give null. Sharing the bytes under the lock keeps them alive even if the
    // message is sent right after.
    c.get_shared_memory_region = [](cef_process_message_t* self) -> cef_shared_memory_region_t* {
      Bytes bytes;
      {
        std::lock_guard guard(From(self)->lock);
        if (!From(self)->valid) return nullptr;
        bytes = From(self)->region;
      }
      return bytes != nullptr ? &(new Region(std::move(bytes)))->c : nullptr;
    };
  }
};

struct Builder : CountedObject<Builder, cef_shared_process_message_builder_t> {
  std::u16string name;
  Bytes bytes;  // null once built, or for an invalid builder

  Builder(std::u16string n, std::size_t size, bool valid) : name(std::move(n)) {
    InitBase();
    // Heap or shared memory is settled here, once; a renderer started later does not move the
    // bytes. If Make fails, the builder is simply invalid.
    if (valid) bytes = RegionBytes::Make(size, detail::RegionsShared());
    c.is_valid = [](cef_shared_process_message_builder_t* self) -> int { return From(self)->bytes != nullptr; };
    c.size = [](cef_shared_process_message_builder_t* self) -> size_t {
      return From(self)->bytes != nullptr ? From(self)->bytes->size() : 0;
    };
    c.memory = [](cef_shared_process_message_builder_t* self) -> void* {
      return From(self)->bytes != nullptr ? From(self)->bytes->data() : nullptr;
    };
    // Works once. Moving the bytes into the message leaves the builder invalid, so a second build
    // returns null and size gives 0. A pointer obtained from memory earlier now points into the
    // message's region.
    c.build = [](cef_shared_process_message_builder_t* self) -> cef_process_message_t* {
      Builder* b = From(self);
      if (b->bytes == nullptr) return nullptr;
      return &(new Message(b->name, std::move(b->bytes)))->c;
    };
  }
};

struct DragData : CountedObject<DragData, cef_drag_data_t> {
  detail::DragContents contents;

  explicit DragData(detail::DragContents d) : contents(std::move(d)) {
    InitBase(&O().dragData);
    // The copy is writable even when the source is read-only, which is how a client gets drag data
    // whose file contents it may reset.
    c.clone = [](cef_drag_data_t* self) -> cef_drag_data_t* {
      detail::DragContents copy = From(self)->contents;
      copy.readOnly = false;
      return detail::MakeDragData(std::move(copy));
    };
    c.is_read_only = [](cef_drag_data_t* self) -> int { return From(self)->contents.readOnly; };
    c.get_fragment_text = [](cef_drag_data_t* self) { return detail::MakeUserfree(From(self)->contents.fragmentText); };
    // Clears the file contents alone; the fragment text stays.
    c.reset_file_contents = [](cef_drag_data_t* self) {
      if (From(self)->contents.readOnly) {
        hly::standin::ReportViolation("reset_file_contents on read-only drag data");
        return;
      }
      From(self)->contents.fileContents.clear();
    };
  }
};

bool RuntimeUp(const char* what) {
  // A renderer makes messages inside its sub-process, where the runtime runs without CefInitialize.
  if (Running() || renderer::RendererMode()) return true;
  hly::standin::ReportViolation(std::string(what) + " without a running runtime");
  return false;
}

}  // namespace

namespace detail {

// Both kinds start zeroed. Size 0 takes the heap path even when shared is asked for, giving a
// non-null object with null data, since a mapping of length 0 is not possible.
std::shared_ptr<RegionBytes> RegionBytes::Make(std::size_t size, bool shared) {
  std::shared_ptr<RegionBytes> out(new RegionBytes);
  out->size_ = size;
  if (!shared || size == 0) {
    out->data_ = size > 0 ? new std::uint8_t[size]() : nullptr;
    return out;
  }
#ifdef _WIN32
  return nullptr;  // no renderer sub-process to share with
#else
  const int fd = memfd_create("hly-cef-region", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // Stored before the next steps can fail, so the early returns below close the descriptor through
  // the destructor.
  out->fd_ = fd;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  out->data_ = static_cast<std::uint8_t*>(at);
  // Set only once the mapping exists, as it tells the destructor to unmap instead of delete.
  out->mapped_ = true;
  return out;
#endif
}

std::shared_ptr<RegionBytes> RegionBytes::Copy(const std::vector<std::uint8_t>& bytes, bool shared) {
  auto out = Make(bytes.size(), shared);
  // An empty vector leaves data_ null, so there is nothing to copy.
  if (out != nullptr && !bytes.empty()) std::memcpy(out->data_, bytes.data(), bytes.size());
  return out;
}

// Owns the descriptor from the first assignment, so a failed return closes it as well. Size 0
// succeeds without a mapping.
std::shared_ptr<RegionBytes> RegionBytes::Map(int fd, std::size_t size) {
  std::shared_ptr<RegionBytes> out(new RegionBytes);
  out->fd_ = fd;
  out->size_ = size;
  if (size == 0) return out;
#ifdef _WIN32
  return nullptr;
#else
  struct stat st{};
  // Touching pages beyond the end of the file would raise SIGBUS, so a claimed size of 4096 over a
  // 100-byte file is refused here.
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) return nullptr;
  void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  out->data_ = static_cast<std::uint8_t*>(at);
  out->mapped_ = true;
  return out;
#endif
}

RegionBytes::~RegionBytes() {
#ifdef _WIN32
  delete[] data_;
#else
  if (mapped_) {
    munmap(data_, size_);
  } else {
    delete[] data_;
  }
  if (fd_ >= 0) close(fd_);
#endif
}

// Makes two allocations, the text and its structure, both ended by cef_string_userfree_utf16_free.
// For u"ab" it allocates three units, writes the terminator at index 2 and reports length 2.
cef_string_userfree_t MakeUserfree(const std::u16string& text) {
  auto* copy = new char16[text.size() + 1];
  std::memcpy(copy, text.data(), text.size() * sizeof(char16));
  copy[text.size()] = 0;
  return new cef_string_t{copy, text.size(), &FreeText};
}

// Always copies to the heap. An empty vector still gives a message with a region, of size 0; only
// nullopt gives a plain one.
cef_process_message_t* MakeMessage(std::u16string name, std::optional<std::vector<std::uint8_t>> region) {
  Bytes bytes;
  if (region) bytes = RegionBytes::Copy(*region, false);
  return &(new Message(std::move(name), std::move(bytes)))->c;
}

cef_process_message_t* MakeMessage(std::u16string name, std::shared_ptr<RegionBytes> region) {
  return &(new Message(std::move(name), std::move(region)))->c;
}

// Leaves the caller's reference alone; only the contents move out.
std::optional<TakenMessage> TakeMessage(cef_process_message_t* message) {
  {
    std::lock_guard guard(O().lock);
    if (O().messages.count(message) == 0) return std::nullopt;
  }
  Message* m = Message::From(message);
  std::lock_guard guard(m->lock);
  TakenMessage taken;
  taken.message.name = m->name;
  // A second send gets the name and alreadySent, and no region.
  if (!m->valid) {
    taken.alreadySent = true;
    return taken;
  }
  m->valid = false;
  // Copied before the move on the next line empties the region. The receiver gets both a plain
  // vector and the original bytes.
  if (m->region != nullptr) taken.message.region = m->region->ToVector();
  taken.bytes = std::move(m->region);
  return taken;
}

cef_drag_data_t* MakeDragData(DragContents contents) { return &(new DragData(std::move(contents)))->c; }

// Copies with the registry lock held. Release must take that lock to erase the entry before it
// deletes, so the object cannot vanish during the copy.
std::optional<DragContents> DragDataContents(cef_drag_data_t* data) {
  std::lock_guard guard(O().lock);
  if (O().dragData.count(data) == 0) return std::nullopt;
  return DragData::From(data)->contents;
}

// Drops the pending failure only. The sets stay, since clients may still hold the objects they
// list.
void ResetMessages() {
  std::lock_guard guard(O().lock);
  O().failNextBuilder = false;
}

}  // namespace detail

void FailNextMessageBuilder() {
  std::lock_guard guard(O().lock);
  O().failNextBuilder = true;
}

}  // namespace hly::standin::cef

using namespace hly::standin::cef;

extern "C" cef_process_message_t* cef_process_message_create(const cef_string_t* name) {
  if (!RuntimeUp("cef_process_message_create")) return nullptr;
  return detail::MakeMessage(Text(name), std::nullopt);
}

extern "C" cef_shared_process_message_builder_t* cef_shared_process_message_builder_create(const cef_string_t* name,
                                                                                           size_t byteSize) {
  if (!RuntimeUp("cef_shared_process_message_builder_create")) return nullptr;
  bool fail;
  {
    std::lock_guard guard(O().lock);
    // Reads and clears the flag in one step, so just one creation fails.
    fail = std::exchange(O().failNextBuilder, false);
  }
  // A forced failure or size 0 yields a non-null but invalid builder, so the caller has to ask
  // is_valid and still owns a reference.
  return &(new Builder(Text(name), byteSize, !fail && byteSize > 0))->c;
}

namespace {

void FreeRuntimeText(char16* text) { delete[] text; }

}  // namespace

// Replaces the output's old text. With copy 0 the result borrows src: its dtor is null, so
// clearing never frees it and src must outlive it. Otherwise the text is duplicated and
// terminated. Empty input leaves a cleared string and counts as success.
extern "C" int cef_string_utf16_set(const char16* src, size_t src_len, cef_string_utf16_t* output, int copy) {
  if (output == nullptr) return 0;
  cef_string_utf16_clear(output);
  if (src == nullptr || src_len == 0) return 1;
  if (copy == 0) {
    *output = {const_cast<char16*>(src), src_len, nullptr};
    return 1;
  }
  auto* text = new char16[src_len + 1];
  std::memcpy(text, src, src_len * sizeof(char16));
  text[src_len] = 0;
  *output = {text, src_len, &FreeRuntimeText};
  return 1;
}

// Frees the text only if the string has a dtor, then zeroes the structure, so clearing twice is
// harmless. The structure itself remains the caller's.
extern "C" void cef_string_utf16_clear(cef_string_utf16_t* str) {
  if (str == nullptr) return;
  if (str->dtor != nullptr && str->str != nullptr) str->dtor(str->str);
  *str = {};
}

// Unlike clear, this also deletes the structure, so it fits only strings allocated the way
// MakeUserfree does.
extern "C" void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t text) {
  if (text == nullptr) return;
  if (text->dtor != nullptr && text->str != nullptr) text->dtor(text->str);
  delete text;
}
