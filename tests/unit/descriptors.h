// Open descriptors of this process, for tests that prove nothing is left open.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

// Entries of /proc/self/fd (the directory's own descriptor included, so
// compare counts taken the same way).
inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

// The in-process server closes its end of a connection shortly after the
// client did: wait (bounded, 5 s) until the process is back to `want`.
inline size_t descriptors_settle(size_t want) {
    size_t n = open_descriptors();
    for (int i = 0; i < 500 && n != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = open_descriptors();
    }
    return n;
}
