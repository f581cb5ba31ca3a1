// zqvault_set_password, zqvault_encrypt_file, zqvault_version.
#include "glue/compat.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "codec/codec.h"
#include "files/regular.h"
#include "files/temporaries.h"
#include "glue/boundary.h"
#include "module/script_path.h"
#include "glue/state.h"
#include "loader/password.h"
#include "php_zqvault.h"

using namespace zqvault;

#define ZQ_WARN(...) php_error_docref(nullptr, E_WARNING, __VA_ARGS__)

ZQ_FUNCTION(zqvault_set_password) {
    zend_string *password;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STR(password)
    ZEND_PARSE_PARAMETERS_END();

    set_runtime_password(ZSTR_VAL(password), ZSTR_LEN(password));
    RETURN_TRUE;
}

// Why a source could not be read: the errno of the system call that
// failed, taken at that call, or the module's own words when none failed.
struct read_failure {
    int error = 0;
    const char *text = nullptr;
    const char *words() const { return text ? text : strerror(error); }
};

// Every byte of the regular file at this resolved path, in engine memory: the
// read is counted against memory_limit like any engine function that reads a
// file, so a source too large for the request ends in the engine's memory
// error while the module holds nothing (the descriptor is the engine's
// stream by then). Null, with `why` set, when the file cannot be opened, is
// not a regular file, or is not read in full.
static zend_string *read_source(const char *path, read_failure &why) {
    // A FIFO nobody writes to must not hold the request in open() forever:
    // it is refused like any other non-file.
    const regular_open opened = open_regular_file(AT_FDCWD, path, O_RDONLY);
    if (opened.fd < 0) {
        if (opened.refusal == regular_refusal::not_regular) why.text = "not a regular file";
        else why.error = opened.error;
        return nullptr;
    }
    const int fd = opened.fd;
    const struct stat &st = opened.st;
    php_stream *s = php_stream_fopen_from_fd(fd, "rb", nullptr);
    if (!s) {
        why.text = "cannot be opened as a stream";
        close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    zend_string *data = size == 0 ? ZSTR_EMPTY_ALLOC() : php_stream_copy_to_mem(s, size, 0);
    if (!data || ZSTR_LEN(data) != size) {
        if (data) zend_string_release_ex(data, 0);
        data = nullptr;
        why.text = "not read in full (a read error, or it changed meanwhile)";
    }
    php_stream_close(s);
    return data;
}

static void release_plaintext(zend_string *s) {
    if (!ZSTR_IS_INTERNED(s)) OPENSSL_cleanse(ZSTR_VAL(s), ZSTR_LEN(s));
    zend_string_release_ex(s, 0);
}

// The encrypted form of the source, in engine memory too. Its room is taken
// before anything is encrypted, so the one allocation that may end the
// request happens while the module owns no buffer; the module's own result
// is copied in and freed without a call into the engine in between. Null
// with `why` set to the codec's words on failure.
static zend_string *encrypt_source(const zend_string *plain, const char *password, int aes, bool keep_header,
                                   const char *&why) {
    const uint64_t bound = encrypted_size_bound(ZSTR_LEN(plain));
    zend_string *out = zend_string_alloc(static_cast<size_t>(bound), 0);
    bool ok = false;
    {
        encrypt_failure failure = encrypt_failure::none;
        const auto *bytes = reinterpret_cast<const uint8_t *>(ZSTR_VAL(plain));
        byte_buffer file = keep_header ? encrypt_payload_keeping_header(bytes, ZSTR_LEN(plain), password, &failure)
                                       : encrypt_payload(bytes, ZSTR_LEN(plain), aes, password, &failure);
        if (!file) {
            why = encrypt_failure_text(failure);
        } else if (file.size() > bound) {
            why = "larger than the room taken for it";
        } else {
            memcpy(ZSTR_VAL(out), file.data(), static_cast<size_t>(file.size()));
            ZSTR_LEN(out) = static_cast<size_t>(file.size());
            ZSTR_VAL(out)[ZSTR_LEN(out)] = '\0';
            ok = true;
        }
    }
    if (ok) return out;
    zend_string_efree(out);
    return nullptr;
}

ZQ_FUNCTION(zqvault_encrypt_file) {
    char *source, *dest;
    size_t source_len, dest_len;
    zend_string *password = nullptr;
    bool use_aes = false;
    bool keep_header = false;
    ZEND_PARSE_PARAMETERS_START(2, 5)
        Z_PARAM_PATH(source, source_len)
        Z_PARAM_PATH(dest, dest_len)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(password)
        Z_PARAM_BOOL(use_aes)
        Z_PARAM_BOOL(keep_header)
    ZEND_PARSE_PARAMETERS_END();

    char source_path[MAXPATHLEN], dest_path[MAXPATHLEN];
    const script_path src = resolve_script_path(source, source_path);
    if (src == script_path::refused) RETURN_FALSE;
    const script_path dst = src == script_path::ok ? resolve_script_path(dest, dest_path) : script_path::ok;
    if (dst == script_path::refused) RETURN_FALSE;

    const char *pass = (password && ZSTR_LEN(password) != 0) ? ZSTR_VAL(password) : nullptr;
    const int aes = (use_aes && pass) ? 1 : 0;
    // The kept header is a form of AES mode: asked for without it, nothing
    // is written rather than a file that keeps no header.
    if (keep_header && !aes) {
        zend_argument_value_error(5, "needs $use_aes and a password");
        RETURN_THROWS();
    }

    if (src != script_path::ok) {
        ZQ_WARN("zqvault_encrypt_file: cannot read '%s' (%s)", source, script_path_text(src));
        RETURN_FALSE;
    }
    read_failure unread;
    zend_string *plain = read_source(source_path, unread);
    if (!plain) {
        ZQ_WARN("zqvault_encrypt_file: cannot read '%s' (%s)", source, unread.words());
        RETURN_FALSE;
    }
    if (detect_payload(reinterpret_cast<const uint8_t *>(ZSTR_VAL(plain)), ZSTR_LEN(plain)) >= 0) {
        release_plaintext(plain);
        ZQ_WARN("zqvault_encrypt_file: '%s' is already encrypted", source);
        RETURN_FALSE;
    }
    const char *unencrypted = nullptr;
    zend_string *file = encrypt_source(plain, pass, aes, keep_header, unencrypted);
    release_plaintext(plain);
    if (file && ZQ_MEMORY_LIMIT_PENDING()) {
        // The engine's memory error ends the request once this returns.
        zend_string_efree(file);
        RETURN_FALSE;
    }
    if (!file) {
        ZQ_WARN("zqvault_encrypt_file: encryption failed (%s)", unencrypted);
        RETURN_FALSE;
    }
    if (dst != script_path::ok) {
        zend_string_efree(file);
        ZQ_WARN("zqvault_encrypt_file: cannot create '%s' (%s)", dest, script_path_text(dst));
        RETURN_FALSE;
    }
    replace_failure unwritten;
    const replace_result written =
        replace_file(dest_path, reinterpret_cast<const uint8_t *>(ZSTR_VAL(file)), ZSTR_LEN(file), nullptr, nullptr,
                     &unwritten);
    zend_string_efree(file);
    switch (written) {
        case replace_result::ok:
            RETURN_TRUE;
        case replace_result::cannot_create:
            ZQ_WARN("zqvault_encrypt_file: cannot create '%s' (%s)", dest, replace_failure_text(unwritten));
            RETURN_FALSE;
        case replace_result::write_error:
            break;
    }
    ZQ_WARN("zqvault_encrypt_file: write error on '%s' (%s)", dest, replace_failure_text(unwritten));
    RETURN_FALSE;
}

ZQ_FUNCTION(zqvault_version) {
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_STRING(PHP_ZQVAULT_VERSION);
}
