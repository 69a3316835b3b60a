/*
 * Holds a zeroed heap block from calloc that the destructor frees; copying is deleted, so only one
 * object frees a given block.
 */
#pragma once

// An owned byte buffer, zeroed when made.

#include <cstdint>
#include <cstdlib>

class orvbuff {
 public:
  explicit orvbuff(uint32_t size)
      : data_(size ? static_cast<uint8_t*>(std::calloc(size, 1)) : nullptr), size_(data_ ? size : 0) {}
  ~orvbuff() {
    // free runs only on a non-null block that this object owns.
    if (owner_ && data_) std::free(data_);
  }
  orvbuff(const orvbuff&) = delete;
  orvbuff& operator=(const orvbuff&) = delete;

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* data_;
  uint32_t size_;
  bool owner_ = true;
};
