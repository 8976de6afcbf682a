// A block of bytes from malloc whose contents are never value-initialised and which grows with
// realloc. What a std::vector cannot give: a received payload lands in storage nobody zeroed
// first, and growing a large block lets the allocator move it by remapping its pages instead of
// copying them. Move-only; the block is freed with it unless Release() hands it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace QuorvelCSC {

class ByteBlock {
 public:
  ByteBlock() noexcept = default;
  // `size` bytes of unspecified contents. Throws std::bad_alloc.
  explicit ByteBlock(size_t size) { Resize(size); }
  ByteBlock(ByteBlock&& other) noexcept
      : m_Data(std::exchange(other.m_Data, nullptr)), m_Size(std::exchange(other.m_Size, 0)) {}
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
      std::free(m_Data);
      m_Data = std::exchange(other.m_Data, nullptr);
      m_Size = std::exchange(other.m_Size, 0);
    }
    return *this;
  }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock() { std::free(m_Data); }

  uint8_t* data() noexcept { return m_Data; }
  const uint8_t* data() const noexcept { return m_Data; }
  size_t size() const noexcept { return m_Size; }

  // Keeps the first min(old, new) bytes; bytes beyond them have unspecified contents. On failure
  // throws std::bad_alloc and leaves the block as it was.
  void Resize(size_t size) {
    if (size == m_Size) return;
    // realloc(p, 0) may free p and return null; keep a one-byte block instead.
    void* p = std::realloc(m_Data, size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    m_Data = static_cast<uint8_t*>(p);
    m_Size = size;
  }

  // Hands the block over: the caller frees it with std::free.
  uint8_t* Release() noexcept {
    m_Size = 0;
    return std::exchange(m_Data, nullptr);
  }

 private:
  uint8_t* m_Data = nullptr;
  size_t m_Size = 0;
};

}  // namespace QuorvelCSC
