#include "polyhook2/Detour/x64Detour.hpp"

#include <Windows.h>

#include <Zydis/Zydis.h>

#include <atomic>
#include <bitset>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <vector>

namespace PLH {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kSlotSize = 256;
constexpr std::size_t kSlots = kBlockSize / kSlotSize;
constexpr std::size_t kRelaySize = 16;  // jmp [rip+0]; dq detour
constexpr std::size_t kNearJump = 5;    // E9 rel32
constexpr std::size_t kAbsJump = 14;    // FF 25 00000000; dq detour
constexpr std::size_t kScanLimit = 512;
constexpr std::int64_t kReach = 0x7FFFFFFF;

// Executable blocks sub-allocated into slots: a relay (near mode) followed by the trampoline.
struct Block {
  std::uintptr_t base;
  std::bitset<kSlots> used;
};

std::atomic<bool> g_forceAbsolute{false};
std::mutex g_blocksLock;
// Never destroyed: a hook left in place at exit still jumps through its slot, and its block stays
// reachable until the process is gone. Built in static storage rather than on the heap, so that a
// copy of the library that is unloaded without ever hooking leaves nothing behind.
alignas(std::vector<Block*>) unsigned char g_blocksStorage[sizeof(std::vector<Block*>)];
std::vector<Block*>& g_blocks = *new (g_blocksStorage) std::vector<Block*>;

bool Reaches(std::uintptr_t from, std::uintptr_t lo, std::uintptr_t hi) {
  auto dist = [](std::uintptr_t a, std::uintptr_t b) {
    return a > b ? static_cast<std::uint64_t>(a - b) : static_cast<std::uint64_t>(b - a);
  };
  return dist(from, lo) <= static_cast<std::uint64_t>(kReach) && dist(from, hi) <= static_cast<std::uint64_t>(kReach);
}

Block* NewNearBlock(std::uintptr_t target) {
  const std::uintptr_t start = target & ~std::uintptr_t{kBlockSize - 1};
  const std::uint64_t steps = static_cast<std::uint64_t>(kReach) / kBlockSize;
  for (std::uint64_t k = 1; k <= steps; ++k) {
    const std::uint64_t delta = k * kBlockSize;
    const std::uintptr_t up = start + delta;
    if (up > start && Reaches(target, up, up + kBlockSize)) {
      if (void* p = VirtualAlloc(reinterpret_cast<void*>(up), kBlockSize, MEM_COMMIT | MEM_RESERVE,
                                 PAGE_EXECUTE_READWRITE)) {
        return new Block{reinterpret_cast<std::uintptr_t>(p), {}};
      }
    }
    if (start >= delta + kBlockSize) {
      const std::uintptr_t down = start - delta;
      if (Reaches(target, down, down + kBlockSize)) {
        if (void* p = VirtualAlloc(reinterpret_cast<void*>(down), kBlockSize, MEM_COMMIT | MEM_RESERVE,
                                   PAGE_EXECUTE_READWRITE)) {
          return new Block{reinterpret_cast<std::uintptr_t>(p), {}};
        }
      }
    }
  }
  return nullptr;
}

// A slot within reach of `target` (near) or anywhere. 0 when none can be had.
std::uintptr_t AllocateSlot(std::uintptr_t target, bool nearTarget) {
  std::lock_guard lock(g_blocksLock);
  auto take = [](Block* b) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!b->used[i]) {
        b->used[i] = true;
        return b->base + i * kSlotSize;
      }
    }
    return std::uintptr_t{0};
  };
  for (Block* b : g_blocks) {
    if (nearTarget && !Reaches(target, b->base, b->base + kBlockSize)) continue;
    if (std::uintptr_t slot = take(b)) return slot;
  }
  Block* b = nullptr;
  if (nearTarget) {
    b = NewNearBlock(target);
  } else if (void* p = VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE)) {
    b = new Block{reinterpret_cast<std::uintptr_t>(p), {}};
  }
  if (b == nullptr) return 0;
  g_blocks.push_back(b);
  return take(b);
}

void FreeSlot(std::uintptr_t slot) {
  std::lock_guard lock(g_blocksLock);
  for (auto it = g_blocks.begin(); it != g_blocks.end(); ++it) {
    Block* b = *it;
    if (slot >= b->base && slot < b->base + kBlockSize) {
      std::memset(reinterpret_cast<void*>(slot), 0xCC, kSlotSize);
      b->used[(slot - b->base) / kSlotSize] = false;
      // An empty block goes back at once: nothing jumps through it any more, and a copy of the
      // library unloaded after its hooks came off leaves no block behind.
      if (b->used.none()) {
        VirtualFree(reinterpret_cast<void*>(b->base), 0, MEM_RELEASE);
        delete b;
        g_blocks.erase(it);
        if (g_blocks.empty()) std::vector<Block*>().swap(g_blocks);
      }
      return;
    }
  }
}

// Copies readable bytes from `address`, page by page, stopping at the first unreadable page.
std::size_t ReadCodeBytes(std::uintptr_t address, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::uintptr_t at = address + done;
    const std::size_t chunk = std::min<std::size_t>(size - done, 4096 - (at & 4095));
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(at), out + done, chunk, &got)) break;
    done += chunk;
  }
  return done;
}

struct Decoded {
  ZydisDecodedInstruction instr;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  std::uintptr_t address;
};

bool IsRelativeBranch(const ZydisDecodedInstruction& i) {
  return (i.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 &&
         (i.meta.category == ZYDIS_CATEGORY_COND_BR || i.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
          i.meta.category == ZYDIS_CATEGORY_CALL);
}

bool BranchTarget(const Decoded& d, std::uintptr_t* target) {
  for (std::uint8_t k = 0; k < d.instr.operand_count_visible; ++k) {
    if (d.ops[k].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && d.ops[k].imm.is_relative) {
      ZyanU64 result = 0;
      if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.instr, &d.ops[k], d.address, &result))) {
        *target = static_cast<std::uintptr_t>(result);
        return true;
      }
    }
  }
  return false;
}

bool IsPadding(std::uint8_t b) { return b == 0xCC || b == 0x90; }

std::string Hex(std::size_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%zX", v);
  return buf;
}

}  // namespace

struct x64Detour::Impl {
  std::uintptr_t target = 0;
  std::uintptr_t detour = 0;
  std::uint64_t* trampVar = nullptr;
  std::uintptr_t slot = 0;
  std::uintptr_t trampoline = 0;
  bool nearRelay = false;
  bool hooked = false;
  std::size_t stolen = 0;
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> patch;
  std::string reason;

  bool Refuse(std::string why) {
    reason = std::move(why);
    return false;
  }

  bool Analyse(std::size_t needed, std::vector<Decoded>& out, std::string& why);
  bool Relocate(const std::vector<Decoded>& instrs, std::uintptr_t at, std::size_t capacity, std::string& why);
  bool WriteTarget(const std::vector<std::uint8_t>& bytes);
};

bool x64Detour::Impl::Analyse(std::size_t needed, std::vector<Decoded>& out, std::string& why) {
  std::uint8_t code[64 + kScanLimit];
  const std::size_t readable = ReadCodeBytes(target, code, sizeof code);
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  std::size_t offset = 0;
  std::size_t covered = 0;
  while (offset < needed) {
    Decoded d{};
    d.address = target + offset;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + offset, readable - offset, &d.instr, d.ops))) {
      why = "undecodable instruction at " + Hex(offset);
      return false;
    }
    const auto m = d.instr.mnemonic;
    if (m == ZYDIS_MNEMONIC_INT3 || m == ZYDIS_MNEMONIC_UD2) {
      why = "int3/ud2 inside the replaced range at " + Hex(offset);
      return false;
    }
    if (m == ZYDIS_MNEMONIC_LOOP || m == ZYDIS_MNEMONIC_LOOPE || m == ZYDIS_MNEMONIC_LOOPNE ||
        m == ZYDIS_MNEMONIC_JRCXZ || m == ZYDIS_MNEMONIC_JECXZ || m == ZYDIS_MNEMONIC_JCXZ) {
      why = "short-only branch at " + Hex(offset) + " cannot be relocated";
      return false;
    }
    out.push_back(d);
    offset += d.instr.length;
    covered = offset;
    const bool ends = m == ZYDIS_MNEMONIC_RET || (m == ZYDIS_MNEMONIC_JMP);
    if (ends && offset < needed) {
      // The function ends inside the range: only padding may be overwritten after it.
      for (std::size_t i = offset; i < needed; ++i) {
        if (i >= readable || !IsPadding(code[i])) {
          why = "function ends at " + Hex(offset) + ", before the " + std::to_string(needed) +
                " bytes the jump needs";
          return false;
        }
      }
      covered = needed;
      break;
    }
  }
  stolen = covered;
  // No branch, inside the range or in the code after it, may land in the range's interior.
  auto into = [&](std::uintptr_t t) { return t > target && t < target + stolen; };
  for (const Decoded& d : out) {
    std::uintptr_t t = 0;
    if (IsRelativeBranch(d.instr) && BranchTarget(d, &t) && into(t)) {
      why = "branch at " + Hex(d.address - target) + " jumps into the replaced range";
      return false;
    }
  }
  // Padding ends the function only behind an unconditional jump or a return; a nop or int3 in the
  // middle of a body is decoded through, so a loop behind it is still seen. Past padding, decoding
  // goes on at the nearest jump target ahead: a block placed after the return (a loop's tail, a
  // cold path) may still branch back into the range.
  auto endsFlow = [](const ZydisDecodedInstruction& i) {
    return i.mnemonic == ZYDIS_MNEMONIC_RET || i.mnemonic == ZYDIS_MNEMONIC_JMP;
  };
  const std::size_t window = std::min(readable, stolen + kScanLimit);
  std::vector<std::size_t> ahead;  // offsets of jump targets not yet decoded, within the window
  auto noteTarget = [&](const Decoded& d) {
    std::uintptr_t t = 0;
    if (d.instr.meta.category == ZYDIS_CATEGORY_CALL || !IsRelativeBranch(d.instr) || !BranchTarget(d, &t)) return;
    if (t >= target + stolen && t < target + window) ahead.push_back(t - target);
  };
  for (const Decoded& d : out) noteTarget(d);
  bool afterEnd = !out.empty() && endsFlow(out.back().instr);
  bool reached = false;  // the scan stands at a jump target
  std::size_t scan = stolen;
  while (scan < window) {
    if (afterEnd && IsPadding(code[scan])) {
      std::size_t next = window;
      for (std::size_t t : ahead) {
        if (t > scan && t < next) next = t;
      }
      if (next == window) break;
      scan = next;
      reached = true;
    }
    reached = reached || std::find(ahead.begin(), ahead.end(), scan) != ahead.end();
    Decoded d{};
    d.address = target + scan;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + scan, readable - scan, &d.instr, d.ops))) {
      if (!reached) break;
      why = "undecodable code at " + Hex(scan) + " that a branch reaches";
      return false;
    }
    std::uintptr_t t = 0;
    if (IsRelativeBranch(d.instr) && BranchTarget(d, &t) && into(t)) {
      why = "branch at " + Hex(scan) + " jumps back into the replaced range";
      return false;
    }
    noteTarget(d);
    afterEnd = endsFlow(d.instr);
    if (afterEnd) reached = false;
    scan += d.instr.length;
  }
  return true;
}

bool x64Detour::Impl::Relocate(const std::vector<Decoded>& instrs, std::uintptr_t at, std::size_t capacity,
                               std::string& why) {
  // The absolute forms are three fixed byte patterns, emitted here rather than through an assembler
  // library (see the architecture notes: no position-independent asmjit archive on Debian).
  std::vector<std::uint8_t> code;
  code.reserve(capacity);
  auto put = [&](std::initializer_list<std::uint8_t> bytes) { code.insert(code.end(), bytes); };
  auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) code.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto absoluteJump = [&](std::uint64_t destination) {  // jmp [rip+0]; dq destination
    put({0xFF, 0x25, 0x00, 0x00, 0x00, 0x00});
    put64(destination);
  };
  for (const Decoded& d : instrs) {
    const std::uintptr_t here = at + code.size();
    const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(d.address);
    if ((d.instr.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0) {
      code.insert(code.end(), raw, raw + d.instr.length);
      continue;
    }
    ZydisEncoderRequest req;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(&d.instr, d.ops, d.instr.operand_count_visible,
                                                                     &req))) {
      why = "cannot re-encode instruction at " + Hex(d.address - target);
      return false;
    }
    std::uintptr_t branchTarget = 0;
    const bool branch = IsRelativeBranch(d.instr) && BranchTarget(d, &branchTarget);
    for (std::uint8_t k = 0; k < req.operand_count; ++k) {
      if (branch && req.operands[k].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        req.operands[k].imm.u = branchTarget;
      } else if (req.operands[k].type == ZYDIS_OPERAND_TYPE_MEMORY && req.operands[k].mem.base == ZYDIS_REGISTER_RIP) {
        req.operands[k].mem.displacement =
            static_cast<ZyanI64>(d.address + d.instr.length + d.instr.raw.disp.value);
      }
    }
    if (branch) {
      req.branch_type = ZYDIS_BRANCH_TYPE_NONE;
      req.branch_width = ZYDIS_BRANCH_WIDTH_NONE;
    }
    std::uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
    ZyanUSize len = sizeof buf;
    if (ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&req, buf, &len, here))) {
      code.insert(code.end(), buf, buf + len);
      continue;
    }
    if (!branch) {
      why = "RIP-relative operand at " + Hex(d.address - target) + " is out of the trampoline's reach";
      return false;
    }
    // Out of reach: absolute forms.
    if (d.instr.meta.category == ZYDIS_CATEGORY_COND_BR) {
      // Inverted short jcc over the 14-byte absolute jump (jrcxz/loop were refused as short-only).
      const auto inverted = static_cast<std::uint8_t>(0x70 | ((d.instr.opcode & 0x0F) ^ 1));
      put({inverted, static_cast<std::uint8_t>(kAbsJump)});
      absoluteJump(branchTarget);
    } else if (d.instr.meta.category == ZYDIS_CATEGORY_CALL) {
      put({0xFF, 0x15, 0x02, 0x00, 0x00, 0x00});  // call [rip+2]
      put({0xEB, 0x08});                          // jmp over the address
      put64(branchTarget);
    } else {
      absoluteJump(branchTarget);
    }
  }
  absoluteJump(target + stolen);
  if (code.size() > capacity) {
    why = "trampoline too large";
    return false;
  }
  std::memcpy(reinterpret_cast<void*>(at), code.data(), code.size());
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(at), code.size());
  return true;
}

bool x64Detour::Impl::WriteTarget(const std::vector<std::uint8_t>& bytes) {
  DWORD old = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(target), bytes.size(), PAGE_EXECUTE_READWRITE, &old)) {
    return Refuse("cannot make the target writable (error " + std::to_string(GetLastError()) + ")");
  }
  auto* dst = reinterpret_cast<std::uint8_t*>(target);
  const std::uintptr_t qword = target & ~std::uintptr_t{7};
  if (target + bytes.size() <= qword + 8) {
    // The whole patch lies in one aligned qword: a thread sees the old or the new bytes, never half.
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<void*>(qword), 8);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&value) + (target - qword), bytes.data(), bytes.size());
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(qword)).store(value, std::memory_order_release);
  } else {
    std::memcpy(dst, bytes.data(), bytes.size());
  }
  FlushInstructionCache(GetCurrentProcess(), dst, bytes.size());
  DWORD ignored = 0;
  VirtualProtect(dst, bytes.size(), old, &ignored);
  return true;
}

x64Detour::x64Detour(std::uint64_t fnAddress, std::uint64_t fnCallback, std::uint64_t* userTrampVar)
    : impl_(new Impl) {
  impl_->target = static_cast<std::uintptr_t>(fnAddress);
  impl_->detour = static_cast<std::uintptr_t>(fnCallback);
  impl_->trampVar = userTrampVar;
}

x64Detour::~x64Detour() {
  if (impl_->hooked) unHook();
  if (impl_->slot != 0) FreeSlot(impl_->slot);
}

bool x64Detour::hook() {
  Impl& d = *impl_;
  d.reason.clear();
  if (d.hooked) return d.Refuse("already hooked");
  if (d.target == 0 || d.detour == 0 || d.trampVar == nullptr) return d.Refuse("null target, detour or variable");
  if (d.slot == 0) {
    d.slot = g_forceAbsolute.load() ? 0 : AllocateSlot(d.target, true);
    d.nearRelay = d.slot != 0;
    if (d.slot == 0) d.slot = AllocateSlot(d.target, false);
    if (d.slot == 0) return d.Refuse("no memory for the trampoline");
  }
  std::vector<Decoded> instrs;
  std::string why;
  if (!d.Analyse(d.nearRelay ? kNearJump : kAbsJump, instrs, why)) return d.Refuse(why);
  d.trampoline = d.slot + kRelaySize;
  if (!d.Relocate(instrs, d.trampoline, kSlotSize - kRelaySize, why)) return d.Refuse(why);

  d.patch.assign(d.stolen, 0x90);
  if (d.nearRelay) {
    // Relay: jmp [rip+0]; dq detour.
    auto* relay = reinterpret_cast<std::uint8_t*>(d.slot);
    const std::uint8_t head[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(relay, head, 6);
    std::memcpy(relay + 6, &d.detour, 8);
    FlushInstructionCache(GetCurrentProcess(), relay, 14);
    const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(d.slot) -
                                               static_cast<std::int64_t>(d.target + kNearJump));
    d.patch[0] = 0xE9;
    std::memcpy(&d.patch[1], &rel, 4);
  } else {
    const std::uint8_t head[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(d.patch.data(), head, 6);
    std::memcpy(d.patch.data() + 6, &d.detour, 8);
  }
  d.original.assign(reinterpret_cast<std::uint8_t*>(d.target), reinterpret_cast<std::uint8_t*>(d.target) + d.stolen);

  // The trampoline is visible before the first call can reach the detour.
  std::atomic_ref<std::uint64_t> trampVar(*d.trampVar);
  const std::uint64_t previous = trampVar.load(std::memory_order_acquire);
  trampVar.store(static_cast<std::uint64_t>(d.trampoline), std::memory_order_release);
  if (!d.WriteTarget(d.patch)) {
    trampVar.store(previous, std::memory_order_release);
    return false;
  }
  d.hooked = true;
  return true;
}

bool x64Detour::unHook() {
  Impl& d = *impl_;
  d.reason.clear();
  if (!d.hooked) return d.Refuse("not hooked");
  if (!d.WriteTarget(d.original)) return false;
  d.hooked = false;
  return true;
}

void x64Detour::forceAbsoluteModeForTesting(bool on) { g_forceAbsolute.store(on); }
bool x64Detour::isHooked() const { return impl_->hooked; }
const std::string& x64Detour::refusalReason() const { return impl_->reason; }
std::size_t x64Detour::stolenLength() const { return impl_->stolen; }
bool x64Detour::usedNearRelay() const { return impl_->nearRelay; }

}  // namespace PLH
