#include "MemMappedFileIO/common/Crc32c.h"

#include <array>
#include <cstring>

#if defined(MMF_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace MemMappedFileIO::common {

namespace {

constexpr std::uint32_t kPolynomial = 0x82f63b78u;  // reflected Castagnoli

// Eight tables of 256 entries: the fallback takes eight bytes a step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}

constexpr auto kTables = MakeTables();

std::uint32_t Portable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);  // little-endian platforms only
    word ^= crc;
    crc = kTables[7][word & 0xff] ^ kTables[6][(word >> 8) & 0xff] ^
          kTables[5][(word >> 16) & 0xff] ^ kTables[4][(word >> 24) & 0xff] ^
          kTables[3][(word >> 32) & 0xff] ^ kTables[2][(word >> 40) & 0xff] ^
          kTables[1][(word >> 48) & 0xff] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
// Three independent streams hide the instruction's latency of three cycles;
// they are joined by shifting each one's CRC over the bytes after it, which
// is a multiplication by a constant (x^(8 * length) mod P) done bit by bit
// through a table of the constant's bits for one fixed block length.
constexpr std::size_t kBlock = 4096;  // bytes of each of the three streams a round

// (a * b) mod P, for reflected 32-bit polynomials.
constexpr std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if ((a & 0x80000000u) != 0) product ^= b;
    a <<= 1;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 n) mod P, reflected.
constexpr std::uint32_t XPowerBytes(std::size_t n) {
  std::uint32_t result = 0x80000000u;  // x^0
  std::uint32_t square = 0x00800000u;  // x^8
  while (n != 0) {
    if ((n & 1) != 0) result = MultiplyModP(result, square);
    square = MultiplyModP(square, square);
    n >>= 1;
  }
  return result;
}

// Shift tables for x^(8 kBlock) and x^(16 kBlock): crc * constant as four
// table look-ups of one byte each.
struct ShiftTable {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
};

constexpr ShiftTable MakeShift(std::uint32_t constant) {
  ShiftTable s;
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) s.t[k][i] = MultiplyModP(i << (8 * k), constant);
  }
  return s;
}

constexpr ShiftTable kShift1 = MakeShift(XPowerBytes(kBlock));
constexpr ShiftTable kShift2 = MakeShift(XPowerBytes(2 * kBlock));

inline std::uint32_t Shift(const ShiftTable& s, std::uint32_t crc) {
  return s.t[0][crc & 0xff] ^ s.t[1][(crc >> 8) & 0xff] ^ s.t[2][(crc >> 16) & 0xff] ^
         s.t[3][crc >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t Instruction(std::uint32_t crc,
                                                            const unsigned char* p, std::size_t n) {
  std::uint64_t c0 = ~crc;
  while (n >= 3 * kBlock) {
    std::uint64_t c1 = 0;
    std::uint64_t c2 = 0;
    for (std::size_t i = 0; i < kBlock; i += 8) {
      std::uint64_t w0, w1, w2;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + kBlock + i, 8);
      std::memcpy(&w2, p + 2 * kBlock + i, 8);
      c0 = __builtin_ia32_crc32di(c0, w0);
      c1 = __builtin_ia32_crc32di(c1, w1);
      c2 = __builtin_ia32_crc32di(c2, w2);
    }
    // The raw (uncomplemented) states combine linearly.
    c0 = Shift(kShift2, static_cast<std::uint32_t>(c0)) ^
         Shift(kShift1, static_cast<std::uint32_t>(c1)) ^ c2;
    p += 3 * kBlock;
    n -= 3 * kBlock;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c0 = __builtin_ia32_crc32di(c0, w);
    p += 8;
    n -= 8;
  }
  auto c = static_cast<std::uint32_t>(c0);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return ~c;
}

bool HasInstruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#else
std::uint32_t Instruction(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  return Portable(crc, p, n);
}
bool HasInstruction() { return false; }
#endif

const bool kUseInstruction = HasInstruction();

#if defined(MMF_HAVE_ISAL)
// ISA-L's crc32_iscsi (its own choice of instructions at run time, folding
// with carry-less multiplication) sums at about 2.4 times the rate of the
// three streams above at every size from 4 KiB (bench/checksum_micro.cc).
// It takes and returns the register uncomplemented, and an int length.
std::uint32_t Library(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  constexpr std::size_t kStep = std::size_t{1} << 30;
  unsigned int c = ~crc;
  while (n > 0) {
    const std::size_t step = n < kStep ? n : kStep;
    // The function reads the buffer only; its signature predates const.
    c = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(step), c);
    p += step;
    n -= step;
  }
  return ~c;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(MMF_HAVE_ISAL)
  return Library(crc, p, size);
#else
  return kUseInstruction ? Instruction(crc, p, size) : Portable(crc, p, size);
#endif
}

std::uint32_t Crc32cOwn(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  return kUseInstruction ? Instruction(crc, p, size) : Portable(crc, p, size);
}

std::uint32_t Crc32cPortable(std::uint32_t crc, const void* data, std::size_t size) {
  return Portable(crc, static_cast<const unsigned char*>(data), size);
}

bool Crc32cUsesInstruction() { return kUseInstruction; }

bool Crc32cUsesIsal() {
#if defined(MMF_HAVE_ISAL)
  return true;
#else
  return false;
#endif
}

}  // namespace MemMappedFileIO::common
