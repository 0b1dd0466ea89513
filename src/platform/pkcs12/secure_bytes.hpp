#pragma once
// A byte buffer for secrets (a PFX file, a password, a private key): it is wiped before its memory
// goes back to the allocator, and it never reallocates, so no stale copy is left behind.
#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <span>

namespace halvern::platform::pkcs12 {

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t capacity)
      : bytes_(capacity ? std::make_unique<unsigned char[]>(capacity) : nullptr),
        capacity_(capacity),
        size_(capacity) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)), capacity_(other.capacity_), size_(other.size_) {
    other.capacity_ = other.size_ = 0;
  }
  SecureBytes& operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.capacity_ = other.size_ = 0;
    }
    return *this;
  }
  ~SecureBytes() { wipe(); }

  unsigned char* data() { return bytes_.get(); }
  const unsigned char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const unsigned char> view() const { return {bytes_.get(), size_}; }

  // Shortens the visible part (a file that shrank while it was read); the memory stays until wiped.
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }

  void wipe() {
    if (bytes_) OPENSSL_cleanse(bytes_.get(), capacity_);
    bytes_.reset();
    capacity_ = size_ = 0;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace halvern::platform::pkcs12
