// The fuzz targets' view of their input: bytes taken from the front, in the order the target
// needs them, reading as zeros once the input has ended.  The corpus generator (seeds.cpp)
// writes its seeds in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessera::fuzz {

class ByteStream {
  public:
    ByteStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool Done() const { return at_ >= size_; }

    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::uint16_t U16() {
        const auto high = static_cast<std::uint16_t>(Byte() << 8);
        return static_cast<std::uint16_t>(high | Byte());
    }

    std::uint32_t U32() {
        const std::uint32_t high = U16();
        return high << 16 | U16();
    }

    // At most n bytes: fewer when the input ends first.
    std::vector<std::uint8_t> Take(std::size_t n) {
        const std::size_t given = std::min(n, size_ - std::min(at_, size_));
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + given);
        at_ += given;
        return out;
    }

    // Copies up to `wanted` bytes to `out`; how many it gave.
    std::size_t Give(std::uint8_t* out, std::size_t wanted) {
        const std::size_t given = std::min(wanted, size_ - std::min(at_, size_));
        if (given != 0) {
            std::memcpy(out, data_ + at_, given);
        }
        at_ += given;
        return given;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace tessera::fuzz
