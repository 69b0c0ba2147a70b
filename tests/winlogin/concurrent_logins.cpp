// Kerberos logins from several threads at once through the library, as a
// host's threads make them: every thread's first login comes
// at the same moment (the GSSAPI library is loaded then, once), half of them
// with the process's ticket cache and half with a user and password. Each
// answer must be a Kerberos login of SQLKEEP\alice. Run by test_winlogin.py
// against a simulator and a KDC it started; the password comes in
// SQLKEEP_TEST_PASSWORD.
//
// usage: concurrent_logins PORT THREADS ROUNDS
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sqlkeep.h"

namespace {

pthread_barrier_t g_start;

struct outcome {
    std::string failure;  // empty when every login of the thread was right
};

void logins(int port, bool with_password, int rounds, const char *password, outcome *out) {
    nlohmann::json doc = {{"host", "localhost"}, {"port", port}, {"authentication", "kerberos"},
                          {"login_timeout", 30}};
    if (with_password) {
        doc["user"] = "alice@SQLKEEP.TEST";
        doc["password"] = password;
    }
    const std::string text = doc.dump();
    pthread_barrier_wait(&g_start);
    for (int i = 0; i < rounds; i++) {
        const char *answer = sqlkeep_test_connection(text.c_str());
        auto got = nlohmann::json::parse(answer != nullptr ? answer : "null", nullptr, false);
        if (!got.is_object() || got.value("ok", false) != true || got.value("auth_scheme", "") != "KERBEROS" ||
            got.value("login_name", "") != "SQLKEEP\\alice") {
            out->failure = std::string(with_password ? "password" : "ticket cache") + " login " +
                           std::to_string(i) + ": " + (answer != nullptr ? answer : "(no answer)");
            return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: concurrent_logins PORT THREADS ROUNDS\n");
        return 2;
    }
    const int port = atoi(argv[1]), threads = atoi(argv[2]), rounds = atoi(argv[3]);
    const char *password = getenv("SQLKEEP_TEST_PASSWORD");
    if (port <= 0 || threads <= 0 || threads > 64 || rounds <= 0 || rounds > 100 || password == nullptr) {
        fprintf(stderr, "concurrent_logins: bad arguments, or no SQLKEEP_TEST_PASSWORD\n");
        return 2;
    }
    pthread_barrier_init(&g_start, nullptr, static_cast<unsigned>(threads));
    std::vector<outcome> outcomes(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(logins, port, t % 2 == 1, rounds, password, &outcomes[static_cast<size_t>(t)]);
    for (auto &t : pool) t.join();
    pthread_barrier_destroy(&g_start);
    int failed = 0;
    for (const auto &o : outcomes) {
        if (o.failure.empty()) continue;
        fprintf(stderr, "%s\n", o.failure.c_str());
        failed++;
    }
    printf("%d threads, %d logins each: %d failed\n", threads, rounds, failed);
    return failed == 0 ? 0 : 1;
}
