// A growable array of plain values on the C heap, for what the programs hold
// of unknown size: a path, a line, a folder's listing. The programs link no
// C++ library, so neither std::vector nor operator new.
#pragma once

#include <stdlib.h>
#include <string.h>

template <typename T>
class Buffer {
    static_assert(__is_trivially_copyable(T), "the values are moved as bytes");

public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() { free(data_); }

    // Appends `count` values; false, with the buffer as it was, when no
    // memory could be had. A zero value always follows the last one, so that
    // a buffer of characters is a string.
    bool append(const T* values, size_t count) {
        if (!reserve(count)) {
            return false;
        }
        memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
        data_[size_] = T{};
        return true;
    }
    bool append(T value) { return append(&value, 1); }

    // Makes it `size` values long, the new ones zero; false, with the
    // buffer as it was, when no memory could be had.
    bool resize(size_t size) {
        if (size <= size_) {
            truncate(size);
            return true;
        }
        if (!reserve(size - size_)) {
            return false;
        }
        memset(static_cast<void*>(data_ + size_), 0, (size - size_) * sizeof(T));
        size_ = size;
        data_[size_] = T{};
        return true;
    }

    // Keeps the first `size` values.
    void truncate(size_t size) {
        if (size < size_) {
            size_ = size;
            data_[size_] = T{};
        }
    }

    // Null before the first append.
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }

    // Room for `more` values beyond the size and the zero after them, so that
    // appending that many cannot fail; false when no memory could be had.
    bool reserve(size_t more) {
        if (more > maximum - size_) {
            return false;
        }
        const size_t needed = size_ + more + 1;
        if (needed <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ > 0 ? capacity_ : initialCapacity;
        while (capacity < needed) {
            capacity = capacity <= maximum / 2 ? capacity * 2 : maximum + 1;
        }
        T* const grown = static_cast<T*>(realloc(data_, capacity * sizeof(T)));
        if (grown == nullptr) {
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

private:
    static constexpr size_t initialCapacity = 64;
    static constexpr size_t maximum = (static_cast<size_t>(-1) / sizeof(T)) / 2;

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
