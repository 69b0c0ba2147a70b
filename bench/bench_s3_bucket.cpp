// Listing and pruning a bucket of many objects through the library's S3
// requests: puts N small objects under a fresh prefix (eight threads, not
// timed), then times one listing of them all (ListObjectsV2, every page) and
// their deletion (DeleteObjects, 1000 keys a request), and checks that a
// second listing finds none. Run inside tests/s3/ceph.sh (bench/s3_bucket.sh):
//   bench_s3_bucket BUCKET [N]
// with S3_ENDPOINT, S3_CA_FILE and S3_KEYS_FILE from ceph.sh. Prints the
// figures; exits non-zero when a step fails or a count is wrong.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqlkeep/s3_bucket.h"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct seed_job {
    const s3_target *t;
    const char *secret;
    const std::vector<std::string> *keys;
    std::atomic<size_t> *next;
    std::atomic<int> *failed;
};

void *seed(void *arg) {
    auto *j = static_cast<seed_job *>(arg);
    for (size_t i; (i = j->next->fetch_add(1)) < j->keys->size() && j->failed->load() == 0;) {
        s3_answer a;
        char why[512];
        const uint8_t body[] = "x";
        if (s3_request(j->t, j->secret, "PUT", (*j->keys)[i].c_str(), "", body, 1, 0, &a, why,
                       sizeof why) != 0 ||
            a.status != 200) {
            fprintf(stderr, "put %s: %s (HTTP %ld)\n", (*j->keys)[i].c_str(), why, a.status);
            j->failed->store(1);
        }
        s3_answer_free(&a);
    }
    return nullptr;
}

bool read_keys(char *access, size_t acap, char *secret, size_t scap) {
    const char *path = getenv("S3_KEYS_FILE");
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (f == nullptr) return false;
    char fmt[32];
    snprintf(fmt, sizeof fmt, "%%%zus %%%zus", acap - 1, scap - 1);
    const bool ok = fscanf(f, fmt, access, secret) == 2;
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || getenv("S3_ENDPOINT") == nullptr) {
        fprintf(stderr, "usage: bench_s3_bucket BUCKET [N] (inside tests/s3/ceph.sh)\n");
        return 2;
    }
    const size_t n = argc > 2 ? strtoul(argv[2], nullptr, 10) : 10000;
    s3_target t{};
    t.given = 1;
    snprintf(t.endpoint, sizeof t.endpoint, "%s", getenv("S3_ENDPOINT"));
    snprintf(t.bucket, sizeof t.bucket, "%s", argv[1]);
    if (getenv("S3_CA_FILE")) snprintf(t.ca_file, sizeof t.ca_file, "%s", getenv("S3_CA_FILE"));
    char secret[S3_KEY_CAP];
    if (!read_keys(t.access_key, sizeof t.access_key, secret, sizeof secret)) {
        fprintf(stderr, "S3_KEYS_FILE cannot be read\n");
        return 2;
    }
    char prefix[64];
    snprintf(prefix, sizeof prefix, "bench-%ld/", static_cast<long>(time(nullptr)));
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++) {
        char k[128];
        snprintf(k, sizeof k, "%sSRV/db/LOG/db_LOG_%08zu.bak", prefix, i);
        keys.emplace_back(k);
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    seed_job job{&t, secret, &keys, &next, &failed};
    const double t0 = now_s();
    pthread_t th[8];
    for (pthread_t &x : th) pthread_create(&x, nullptr, seed, &job);
    for (pthread_t &x : th) pthread_join(x, nullptr);
    if (failed.load()) return 1;
    const double t1 = now_s();
    printf("put %zu objects in %.2f s (not part of the figure)\n", n, t1 - t0);

    char why[1024];
    s3_object_list l{};
    const double l0 = now_s();
    if (s3_list_objects(&t, secret, prefix, &l, why, sizeof why) != 0) {
        fprintf(stderr, "list: %s\n", why);
        return 1;
    }
    const double l1 = now_s();
    if (l.n != n) {
        fprintf(stderr, "listed %zu objects, put %zu\n", l.n, n);
        return 1;
    }
    std::vector<const char *> del;
    for (size_t i = 0; i < l.n; i++) del.push_back(l.items[i].key);
    std::vector<s3_key_error> errs(16);
    int nerr = 0;
    size_t done = 0;
    const double d0 = now_s();
    if (s3_delete_objects(&t, secret, del.data(), del.size(), errs.data(), 16, &nerr, &done, why,
                          sizeof why) != 0 ||
        nerr != 0) {
        fprintf(stderr, "delete: %s (%d keys not deleted)\n", why, nerr);
        return 1;
    }
    const double d1 = now_s();
    s3_object_list_free(&l);
    if (s3_list_objects(&t, secret, prefix, &l, why, sizeof why) != 0 || l.n != 0) {
        fprintf(stderr, "after the delete: %zu objects left %s\n", l.n, why);
        return 1;
    }
    s3_object_list_free(&l);
    printf("list %zu objects: %.3f s (%zu pages)\n", n, l1 - l0, (n + 999) / 1000);
    printf("delete %zu objects: %.3f s (%zu requests)\n", n, d1 - d0, (n + 999) / 1000);
    printf("list and prune: %.3f s (goal: under 5 s)\n", (l1 - l0) + (d1 - d0));
    return 0;
}
