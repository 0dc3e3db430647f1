// ByteWriter and ByteReader: the bounds-checked byte streams under the
// standard codec. Little-endian, with alignment measured from the start of the
// message as the engine aligns it. Plain value types, any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace zen::engine {

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a word from
// each end (the two overlap where n is less than two words).
template <typename Word>
inline void copyEnds(uint8_t* dest, const uint8_t* src, size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, src, sizeof head);
  std::memcpy(&tail, src + n - sizeof tail, sizeof tail);
  std::memcpy(dest, &head, sizeof head);
  std::memcpy(dest + n - sizeof tail, &tail, sizeof tail);
}

// Copies n bytes. The short texts most messages carry (up to 16 bytes) are
// copied with a few fixed-width moves instead of a library call whose
// dispatch costs more than the copy.
inline void copyBytes(uint8_t* dest, const uint8_t* src, size_t n) {
  if (n > 16) {
    std::memcpy(dest, src, n);
  } else if (n >= 8) {
    copyEnds<uint64_t>(dest, src, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(dest, src, n);
  } else if (n > 0) {
    // 1 to 3 bytes: first, middle and last cover them all.
    dest[0] = src[0];
    dest[n / 2] = src[n / 2];
    dest[n - 1] = src[n - 1];
  }
}

// Writes into a buffer of its own that grows by doubling; each put is a
// bounds check and a store, not a vector insertion. take() hands the bytes
// over, sized to what was written.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Starts the message with `prefix` (an envelope's kind byte, for example);
  // alignment still counts from the message's first byte.
  ByteWriter(std::initializer_list<uint8_t> prefix) {
    putBytes(prefix.begin(), prefix.size());
  }

  void putByte(uint8_t b) {
    if (size_ == buffer_.size()) grow(1);
    buffer_[size_++] = b;
  }
  void putBytes(const void* data, size_t n) {
    if (n == 0) return;
    if (buffer_.size() - size_ < n) grow(n);
    copyBytes(buffer_.data() + size_, static_cast<const uint8_t*>(data), n);
    size_ += n;
  }
  // A tag, a size and that many bytes; a short run (the common case) under
  // one bounds check.
  void putTaggedBytes(uint8_t tag, const void* data, size_t n) {
    if (n >= 254) {
      putByte(tag);
      putSize(n);
      putBytes(data, n);
      return;
    }
    if (buffer_.size() - size_ < 2 + n) grow(2 + n);
    uint8_t* out = buffer_.data() + size_;
    out[0] = tag;
    out[1] = static_cast<uint8_t>(n);
    copyBytes(out + 2, static_cast<const uint8_t*>(data), n);
    size_ += 2 + n;
  }
  template <typename T>
  void putScalar(T value) {
    // The engine's wire is little-endian, as is every host this builds for.
    static_assert(std::endian::native == std::endian::little);
    if (buffer_.size() - size_ < sizeof value) grow(sizeof value);
    std::memcpy(buffer_.data() + size_, &value, sizeof value);
    size_ += sizeof value;
  }
  // A type tag and its fixed-size value, under one bounds check.
  template <typename T>
  void putTaggedScalar(uint8_t tag, T value) {
    static_assert(std::endian::native == std::endian::little);
    if (buffer_.size() - size_ < 1 + sizeof value) grow(1 + sizeof value);
    buffer_[size_] = tag;
    std::memcpy(buffer_.data() + size_ + 1, &value, sizeof value);
    size_ += 1 + sizeof value;
  }
  void alignTo(size_t alignment) {
    const size_t mod = size_ % alignment;
    if (mod == 0) return;
    const size_t pad = alignment - mod;
    if (buffer_.size() - size_ < pad) grow(pad);
    std::memset(buffer_.data() + size_, 0, pad);
    size_ += pad;
  }
  // Sizes below 254 take one byte; 254 escapes a 16-bit and 255 a 32-bit
  // size.
  void putSize(size_t size);

  size_t size() const { return size_; }
  std::vector<uint8_t> take() && {
    buffer_.resize(size_);
    return std::move(buffer_);
  }

 private:
  void grow(size_t n) {
    buffer_.resize(std::max({buffer_.size() * 2, size_ + n, size_t{64}}));
  }

  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  // Each read returns false, consuming nothing, when the bytes run out.
  bool readByte(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  template <typename T>
  bool readScalar(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool readInto(void* dest, size_t n) {
    if (remaining() < n) return false;
    if (n != 0) std::memcpy(dest, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  const uint8_t* peek(size_t n) const {
    return remaining() < n ? nullptr : bytes_.data() + pos_;
  }
  void skip(size_t n) { pos_ += n; }
  bool alignTo(size_t alignment) {
    const size_t mod = pos_ % alignment;
    if (mod == 0) return true;
    const size_t pad = alignment - mod;
    if (remaining() < pad) return false;
    pos_ += pad;
    return true;
  }
  bool readSize(size_t& out);

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

inline void ByteWriter::putSize(size_t size) {
  if (size < 254) {
    putByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    putByte(254);
    putScalar(static_cast<uint16_t>(size));
  } else {
    putByte(255);
    putScalar(static_cast<uint32_t>(size));
  }
}

inline bool ByteReader::readSize(size_t& out) {
  uint8_t first = 0;
  if (!readByte(first)) return false;
  if (first < 254) {
    out = first;
    return true;
  }
  if (first == 254) {
    uint16_t size = 0;
    if (!readScalar(size)) return false;
    out = size;
    return true;
  }
  uint32_t size = 0;
  if (!readScalar(size)) return false;
  out = size;
  return true;
}

}  // namespace zen::engine
