#include "loader/password.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "codec/key_cache.h"
#include "files/password_file.h"
#include "loader/inherited_passwords.h"
#include "loader/refusal_log.h"

namespace zqvault {

// One reading of a password file: what came of it, and the passwords.
struct password_file_set {
    std::string path;
    password_file_result result;
    password_list passwords;
    uint64_t fingerprint = 0;  // of the passwords, keyed (see below)
    // A refused file: why, in the words a request's "no password is set"
    // adds, made once here so that no request builds a string for it.
    std::string refusal;
};

// The files one thread read itself, by path.
class password_file_sets {
public:
    const password_file_set *find(const char *path) const {
        for (const auto &s : sets_)
            if (s->path == path) return s.get();
        return nullptr;
    }
    const password_file_set *add(std::unique_ptr<password_file_set> s) {
        sets_.push_back(std::move(s));
        return sets_.back().get();
    }

private:
    std::vector<std::unique_ptr<password_file_set>> sets_;
};

namespace {

// Written only during module start-up (and freed at shutdown), read-only in
// between: every thread may read it without a lock.
bool starting = false;
password_file_set *startup_set = nullptr;
// The start-up set came from zqvault run: it stands for every value of
// zqvault.password_file, and no file is read.
bool inherited = false;
// The key of the password fingerprints: random, made once at start-up, so
// that every worker and thread of one server (they share opcache) computes
// the same fingerprint for the same passwords, and nobody without the key
// can test a guessed password against one.
uint8_t fingerprint_key[16];

// SipHash-2-4: a keyed function built for short inputs; the fingerprint of
// a password costs a few dozen nanoseconds and allocates nothing.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
uint64_t load64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
uint64_t siphash(const uint8_t key[16], uint8_t domain, const uint8_t *data, size_t len) {
    const uint64_t k0 = load64(key) ^ domain, k1 = load64(key + 8);
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const uint64_t m = load64(data + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t j = 0; i + j < len; j++) last |= static_cast<uint64_t>(data[i + j]) << (8 * j);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; r++) round();
    const uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    OPENSSL_cleanse(&last, sizeof last);
    return h;
}

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One password's fingerprint; 0 for none.
uint64_t password_fingerprint(const char *password) {
    if (!zq_password_set(password)) return 0;
    return siphash(fingerprint_key, 1, reinterpret_cast<const uint8_t *>(password), strlen(password));
}

uint64_t list_fingerprint(const password_list &list) {
    std::vector<uint8_t> each(8 * list.size());
    for (size_t i = 0; i < list.size(); i++) put64(each.data() + 8 * i, password_fingerprint(list[i]));
    return list.empty() ? 0 : siphash(fingerprint_key, 2, each.data(), each.size());
}

// Reads the file; a refusal is reported once, here, with the path and the
// reason and never a byte of the file. At start-up that is a plain line in
// the engine's log: a warning there reaches only the terminal that started
// the server, HTML-escaped where html_errors is on (FPM's php.ini), while
// the log is where an operator of a server looks. A value that takes effect
// later (a pool's, a virtual host's) warns as the engine warns for any
// directive, so that error_get_last() shows it too.
std::unique_ptr<password_file_set> load(const char *path) {
    auto set = std::make_unique<password_file_set>();
    set->path = path;
    set->result = read_password_file(path, set->passwords);
    set->fingerprint = list_fingerprint(set->passwords);
    if (set->result.error != password_file_error::none) {
        const std::string reason = password_file_error_text(set->result);
        set->refusal = "zqvault.password_file \"" + log_safe(path) + "\" was refused" +
                       (starting ? " at start-up" : "") + " (" + reason + ")";
        if (starting)
            log_startup("cannot use zqvault.password_file", path, reason.c_str());
        else
            php_error_docref(nullptr, E_WARNING, "zqvault.password_file: cannot use \"%s\": %s", path, reason.c_str());
    }
    return set;
}

const password_file_set *bind(password_part &part, const char *path) {
    if (inherited) return startup_set;
    if (!*path) return nullptr;
    if (starting) {
        delete startup_set;
        startup_set = load(path).release();
        return startup_set;
    }
    if (startup_set && startup_set->path == path) return startup_set;
    if (!part.own_files) part.own_files = new password_file_sets();
    if (const password_file_set *known = part.own_files->find(path)) return known;
    return part.own_files->add(load(path));
}

// AES-mode keys come from the thread's memo, made on first use. The codec
// calls this from code that lets no exception through: a memo that cannot
// grow leaves the key to be derived afresh.
int cached_derive(void *context, key_derivation how, const char *password, const uint8_t salt[salt_size],
                  uint8_t key[key_size]) noexcept {
    password_part &part = *static_cast<password_part *>(context);
    if (!part.keys) part.keys = new (std::nothrow) key_cache();
    if (part.keys) {
        try {
            return part.keys->derive(how, password, salt, key);
        } catch (const std::bad_alloc &) {
        }
    }
    return derive_key_as(how, key_purpose::file, password, salt, key);
}

// Replaces the part's environment password with a copy of ZQVAULT_PASSWORD
// taken under the engine's environment lock, or null when it is unset or
// empty. The environment's own string may be freed by another thread
// (putenv() strings go when their request ends), so no pointer into it is
// kept.
const char *take_env_password(password_part &part) {
    release_secret(part.env_password, part.env_password_len);
    tsrm_env_lock();
    const char *v = getenv("ZQVAULT_PASSWORD");
    if (zq_password_set(v)) {
        const size_t n = strlen(v);
        if ((part.env_password = static_cast<char *>(malloc(n + 1)))) {
            memcpy(part.env_password, v, n + 1);
            part.env_password_len = n;
        }
    }
    tsrm_env_unlock();
    return part.env_password;
}

const password_list *file_passwords(const password_part &part) {
    const password_file_set *f = part.file;
    return f && f->result.error == password_file_error::none && !f->passwords.empty() ? &f->passwords : nullptr;
}

}  // namespace

void password_startup_begin() noexcept {
    starting = true;
    // Without randomness the fingerprints still tell password sets apart;
    // they only lose the key.
    if (random_salt(fingerprint_key) != 0) memset(fingerprint_key, 0, sizeof fingerprint_key);
    password_list handed;
    std::string label;
    if (!take_inherited_passwords(handed, label)) return;
    try {
        auto set = std::make_unique<password_file_set>();
        set->path = label;
        set->passwords = std::move(handed);
        set->fingerprint = list_fingerprint(set->passwords);
        startup_set = set.release();
        inherited = true;
    } catch (...) {
        // Out of memory at start-up: the job runs without them.
    }
}
void password_startup_end() noexcept { starting = false; }

bool passwords_inherited() noexcept { return inherited; }

namespace {
std::atomic<bool> file_named{false};
}

bool file_passwords_held() noexcept { return inherited || file_named.load(std::memory_order_relaxed); }

void password_shutdown() noexcept {
    delete startup_set;
    startup_set = nullptr;
    inherited = false;
}

namespace {

ZEND_INI_MH(on_update_password_file) {
    (void)entry;
    (void)mh_arg1;
    (void)mh_arg2;
    (void)mh_arg3;
    (void)stage;
    if (new_value && ZSTR_LEN(new_value)) file_named.store(true, std::memory_order_relaxed);
    password_part &part = zq_state().password;
    try {
        part.file = bind(part, new_value ? ZSTR_VAL(new_value) : "");
    } catch (...) {
        // Out of memory while reading: no file passwords on this thread.
        part.file = nullptr;
    }
    // The value stays what was configured (ini_get shows the path) also when
    // the file is refused; the passwords are what counts as set.
    return SUCCESS;
}

}  // namespace

// zqvault.password is the engine's string, written into this thread's record.
const zend_ini_entry_def password_ini_entries[] = {
    ZEND_INI_ENTRY2("zqvault.password", "", ZEND_INI_SYSTEM, OnUpdateString,
                    reinterpret_cast<void *>(offsetof(thread_state, password.ini_password)),
                    thread_record_of_state::ini_base())
    ZEND_INI_ENTRY("zqvault.password_file", "", ZEND_INI_SYSTEM, on_update_password_file)
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};

void set_runtime_password(const char *bytes, size_t len) {
    password_part &part = zq_state().password;
    release_secret(part.runtime_password, part.runtime_password_len);
    if ((part.runtime_password = zend_strndup(bytes, len))) part.runtime_password_len = len;
    if (part.keys) part.keys->clear();
}

namespace {

// The first source that is set, from the runtime password on.
byte_buffer decrypt_under(const uint8_t *data, size_t len, output_limit *budget, decrypt_failure *why) {
    password_part &part = zq_state().password;
    decrypt_failure own = decrypt_failure::none;
    if (!why) why = &own;
    auto under = [&](const char *password) {
        return decrypt_payload(data, len, password, cached_derive, &part, budget, why);
    };
    if (zq_password_set(part.runtime_password)) return under(part.runtime_password);
    if (zq_password_set(part.ini_password)) return under(part.ini_password);
    if (const password_list *list = file_passwords(part)) {
        byte_buffer plain;
        for (size_t i = 0; i < list->size(); i++) {
            plain = under((*list)[i]);
            // Only a password that does not authenticate sends it to the next
            // line; a damaged file or a full budget fails the same under all.
            if (plain || *why != decrypt_failure::wrong_password) break;
        }
        return plain;
    }
    return under(take_env_password(part));
}

}  // namespace

byte_buffer decrypt_source(const uint8_t *data, size_t len, output_limit *budget, decrypt_failure *why) {
    return decrypt_under(data, len, budget, why);
}

const char *server_password(size_t i) {
    const password_part &part = zq_state().password;
    if (zq_password_set(part.ini_password)) return i == 0 ? part.ini_password : nullptr;
    const password_list *list = file_passwords(part);
    return list && i < list->size() ? (*list)[i] : nullptr;
}

file_key_source thread_key_source(void **context) {
    *context = &zq_state().password;
    return cached_derive;
}

bool open_plain_list_server(const uint8_t *data, size_t len, plain_list &out, decrypt_failure *why) {
    password_part &part = zq_state().password;
    decrypt_failure own = decrypt_failure::none;
    if (!why) why = &own;
    auto under = [&](const char *password) {
        return open_plain_list(data, len, password, cached_derive, &part, out, why);
    };
    if (zq_password_set(part.ini_password)) return under(part.ini_password);
    if (const password_list *list = file_passwords(part)) {
        bool opened = false;
        for (size_t i = 0; i < list->size() && !opened; i++) {
            opened = under((*list)[i]);
            if (!opened && *why != decrypt_failure::wrong_password) break;
        }
        return opened;
    }
    return under(nullptr);
}

uint64_t server_passwords_fingerprint() {
    const password_part &part = zq_state().password;
    const password_list *list = file_passwords(part);
    const uint64_t ini = password_fingerprint(part.ini_password);
    // zqvault.password wins over the file, so the file does not count then.
    const uint64_t file = !ini && list ? part.file->fingerprint : 0;
    if (!ini && !file) return 0;
    uint8_t both[16];
    put64(both, ini);
    put64(both + 8, file);
    const uint64_t fp = siphash(fingerprint_key, 3, both, sizeof both);
    return fp ? fp : 1;
}

zend_string *decrypt_failure_words(decrypt_failure why) {
    const char *text = decrypt_failure_text(why);
    const password_file_set *f = zq_state().password.file;
    if (why != decrypt_failure::no_password || !f || f->refusal.empty()) return zend_string_init(text, strlen(text), 0);
    return zend_strpprintf(0, "%s: %s", text, f->refusal.c_str());
}

bool directive_password_set() { return zq_password_set(zq_state().password.ini_password); }

std::string password_file_status() {
    const password_file_set *f = zq_state().password.file;
    if (!f) return "not set";
    if (f->result.error != password_file_error::none)
        return f->path + " (refused: " + password_file_error_text(f->result) + ")";
    const size_t n = f->passwords.size();
    return f->path + " (" + std::to_string(n) + (n == 1 ? " password" : " passwords") + " loaded)";
}

void password_release(password_part &part) noexcept {
    release_secret(part.runtime_password, part.runtime_password_len);
    release_secret(part.env_password, part.env_password_len);
    delete part.keys;
    part.keys = nullptr;
    part.file = nullptr;
    delete part.own_files;
    part.own_files = nullptr;
}

}  // namespace zqvault
