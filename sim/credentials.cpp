// Server credentials of the simulated SQL Server: CREATE, ALTER and DROP
// CREDENTIAL, the rows of sys.credentials (never the secrets), and the S3
// keys a BACKUP TO URL = 's3://...' signs with: those of the most specific
// credential whose name is the URL or a folder of it, with the identity
// 'S3 Access Key' and the secret 'ACCESS:SECRET'. Builds answers only.
#include <chrono>

#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

namespace {

int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// WITH IDENTITY = '...' [, SECRET = '...']; false on anything else.
bool read_with(cursor &c, std::string &identity, std::string &secret, bool &has_secret) {
    if (!c.word("WITH") || !c.word("IDENTITY") || !c.punct('=') || !c.string(identity)) return false;
    has_secret = false;
    if (c.punct(',')) {
        if (!c.word("SECRET") || !c.punct('=') || !c.string(secret)) return false;
        has_secret = true;
    }
    c.punct(';');
    return c.at_end();
}

// What CREATE and ALTER CREDENTIAL name.
struct credential_text {
    std::string name, identity, secret;
    bool has_secret = false;
};

// verb CREDENTIAL name WITH IDENTITY = '...' [, SECRET = '...']: empty, or
// the syntax error to answer at the token where reading stopped.
std::vector<uint8_t> read_credential(const statement &st, const char *verb, credential_text &out) {
    cursor c{st.tokens};
    c.word(verb);
    c.word("CREDENTIAL");
    if (!c.name(out.name) || !read_with(c, out.identity, out.secret, out.has_secret))
        return syntax_error(c.near());
    return {};
}

std::vector<uint8_t> cannot(const char *verb, const std::string &name) {
    return error(15151,
                 std::string("Cannot ") + verb + " the credential '" + name +
                     "', because it does not exist or you do not have permission.",
                 16, 1);
}

}  // namespace

plan sim::create_credential_answer(const statement &st) {
    // CREATE CREDENTIAL name WITH IDENTITY = 'identity' [, SECRET = 'secret'] [;]
    credential_text t;
    if (auto bad = read_credential(st, "CREATE", t); !bad.empty()) return errors({bad});
    const std::string &name = t.name, &identity = t.identity, &secret = t.secret;
    std::lock_guard<std::mutex> g(mu_);
    const std::string key = lower(name);
    if (credentials_.count(key) || credentials.count(name))
        return errors({error(15025, "The credential '" + name + "' already exists.", 16, 1)});
    stored_credential cr;
    cr.row.id = next_credential_id_++;
    cr.row.name = name;
    cr.row.identity = identity;
    cr.row.created_ms = cr.row.modified_ms = now_unix_ms();
    cr.secret = secret;
    credentials_[key] = cr;
    credentials.insert(name);  // WITH CREDENTIAL = name finds it too
    return answer(done());
}

plan sim::alter_credential_answer(const statement &st) {
    // ALTER CREDENTIAL name WITH IDENTITY = 'identity' [, SECRET = 'secret'] [;]
    credential_text t;
    if (auto bad = read_credential(st, "ALTER", t); !bad.empty()) return errors({bad});
    const std::string &name = t.name, &identity = t.identity, &secret = t.secret;
    const bool has_secret = t.has_secret;
    std::lock_guard<std::mutex> g(mu_);
    auto it = credentials_.find(lower(name));
    if (it == credentials_.end()) return errors({cannot("alter", name)});
    it->second.row.identity = identity;
    // Without SECRET the secret is cleared, as the server documents.
    it->second.secret = has_secret ? secret : std::string();
    it->second.row.modified_ms = now_unix_ms();
    return answer(done());
}

plan sim::drop_credential_answer(const statement &st) {
    // DROP CREDENTIAL name [;]
    cursor c{st.tokens};
    c.word("DROP");
    c.word("CREDENTIAL");
    std::string name;
    if (!c.name(name)) return errors({syntax_error(c.near())});
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    std::lock_guard<std::mutex> g(mu_);
    auto it = credentials_.find(lower(name));
    if (it == credentials_.end()) return errors({cannot("drop", name)});
    credentials.erase(it->second.row.name);
    credentials_.erase(it);
    return answer(done());
}

std::vector<sim::credential_row> sim::credential_rows() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<credential_row> out;
    for (const auto &[k, cr] : credentials_) out.push_back(cr.row);
    return out;
}

bool sim::s3_keys_locked(const std::string &url, std::string &access, std::string &secret) const {
    const std::string u = lower(url);
    const stored_credential *best = nullptr;
    for (const auto &[k, cr] : credentials_) {
        // The credential's name is the URL itself or a folder of it.
        if (u.compare(0, k.size(), k) != 0) continue;
        if (u.size() != k.size() && u[k.size()] != '/' && (k.empty() || k.back() != '/')) continue;
        if (!best || k.size() > lower(best->row.name).size()) best = &cr;
    }
    if (!best || !iequals(best->row.identity, "S3 Access Key")) return false;
    const size_t colon = best->secret.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    access = best->secret.substr(0, colon);
    secret = best->secret.substr(colon + 1);
    return true;
}

}  // namespace tsrv
