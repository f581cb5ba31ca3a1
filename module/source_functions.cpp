// zqvault_set_password, zqvault_encrypt_file, zqvault_version.
#include "module/compat.h"

#include <cstring>

#include "codec/codec.h"
#include "loader/file_util.h"
#include "module/state.h"
#include "php_zqvault.h"

using namespace zqvault;

#define ZQ_WARN(...) php_error_docref(nullptr, E_WARNING, __VA_ARGS__)

ZEND_FUNCTION(zqvault_set_password) {
    zend_string *password;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STR(password)
    ZEND_PARSE_PARAMETERS_END();

    zq_set_runtime_password(ZSTR_VAL(password), ZSTR_LEN(password));
    RETURN_TRUE;
}

static bool starts_with_magic(const byte_buffer &b) {
    return b.size() >= magic_size &&
           (memcmp(b.data(), magic_v2, magic_size) == 0 || memcmp(b.data(), magic_v3, magic_size) == 0);
}

ZEND_FUNCTION(zqvault_encrypt_file) {
    char *source, *dest;
    size_t source_len, dest_len;
    zend_string *password = nullptr;
    bool use_aes = false;
    ZEND_PARSE_PARAMETERS_START(2, 4)
        Z_PARAM_PATH(source, source_len)
        Z_PARAM_PATH(dest, dest_len)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(password)
        Z_PARAM_BOOL(use_aes)
    ZEND_PARSE_PARAMETERS_END();

    if (php_check_open_basedir(source) || php_check_open_basedir(dest)) RETURN_FALSE;

    const char *pass = (password && ZSTR_LEN(password) != 0) ? ZSTR_VAL(password) : nullptr;
    const int aes = (use_aes && pass) ? 1 : 0;

    byte_buffer plain = read_whole_file(source);
    if (!plain) {
        ZQ_WARN("zqvault_encrypt_file: cannot read '%s'", source);
        RETURN_FALSE;
    }
    if (starts_with_magic(plain)) {
        ZQ_WARN("zqvault_encrypt_file: '%s' is already encrypted", source);
        RETURN_FALSE;
    }
    byte_buffer file = encrypt_payload(plain.data(), plain.size(), aes, pass);
    plain.wipe();
    plain.reset();
    if (!file || file.size() == 0) {
        ZQ_WARN("zqvault_encrypt_file: encryption failed");
        RETURN_FALSE;
    }
    switch (replace_file(dest, file.data(), file.size())) {
        case replace_result::ok:
            RETURN_TRUE;
        case replace_result::cannot_create:
            ZQ_WARN("zqvault_encrypt_file: cannot create '%s'", dest);
            RETURN_FALSE;
        case replace_result::write_error:
            break;
    }
    ZQ_WARN("zqvault_encrypt_file: write error on '%s'", dest);
    RETURN_FALSE;
}

ZEND_FUNCTION(zqvault_version) {
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_STRING(PHP_ZQVAULT_VERSION);
}
