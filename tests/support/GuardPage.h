// A buffer whose last byte sits right before an inaccessible page: a read
// past its end faults at once, in any build.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace testsupport {

class GuardPage {
public:
    explicit GuardPage(size_t bytes) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        span_ = (bytes + page - 1) / page * page + page;
        void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = (uint8_t*)m;
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) return;
        data_ = base_ + span_ - page - bytes;
    }
    ~GuardPage() {
        if (base_) munmap(base_, span_);
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    uint8_t* data() const { return data_; }  // null when the mapping failed

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0;
};

}  // namespace testsupport
