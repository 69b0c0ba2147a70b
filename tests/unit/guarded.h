// Test input placed right before an unmapped page: a decoder that reads one
// byte past its end crashes at once instead of reading stale memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class guarded_bytes {
public:
    explicit guarded_bytes(const std::vector<uint8_t> &bytes) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = (bytes.size() + page - 1) / page * page + page;
        if (size_ == page) size_ += page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t *>(m);
        mprotect(base_ + size_ - page, page, PROT_NONE);
        begin_ = base_ + size_ - page - bytes.size();
        if (!bytes.empty()) memcpy(begin_, bytes.data(), bytes.size());
        end_ = begin_ + bytes.size();
    }
    ~guarded_bytes() { munmap(base_, size_); }
    guarded_bytes(const guarded_bytes &) = delete;
    guarded_bytes &operator=(const guarded_bytes &) = delete;
    const uint8_t *begin() const { return begin_; }
    const uint8_t *end() const { return end_; }

private:
    uint8_t *base_ = nullptr, *begin_ = nullptr, *end_ = nullptr;
    size_t size_ = 0;
};
