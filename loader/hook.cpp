#include "loader/hook.h"

#include <cstdlib>

#include <new>

#include "codec/codec.h"
#include "loader/key_cache.h"
#include "module/budget.h"
#include "module/state.h"

namespace zqvault {

namespace {

zend_op_array *(*previous_compile_file)(zend_file_handle *, int) = nullptr;

bool name_is(const zend_string *name, const char *what, size_t len) {
    return ZSTR_LEN(name) == len && zend_binary_strcasecmp(ZSTR_VAL(name), ZSTR_LEN(name), what, len) == 0;
}

// show_source() and highlight_file() must show a file as it is stored.
bool displaying_source() {
    const zend_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || !ex->func->common.function_name) return false;
    const zend_string *fn = ex->func->common.function_name;
    return name_is(fn, "show_source", sizeof("show_source") - 1) ||
           name_is(fn, "highlight_file", sizeof("highlight_file") - 1);
}

// Puts the plaintext into the handle in engine memory, followed by the zero
// bytes the scanner reads past the end of a supplied buffer. The engine
// opened the handle's stream, so its closer stays for the engine to run.
void replace_buffer(zend_file_handle *handle, const byte_buffer &plain) {
    const size_t len = static_cast<size_t>(plain.size());
    char *buf = static_cast<char *>(safe_emalloc(1, len, ZQ_SCANNER_PADDING));
    copy_bytes(buf, plain.data(), len);
    memset(buf + len, 0, ZQ_SCANNER_PADDING);
    if (handle->buf) efree(handle->buf);
    handle->buf = buf;
    handle->len = len;
}

// AES-mode keys come from the thread's memo, made on first use.
int cached_derive(void *context, const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    thread_state &st = *static_cast<thread_state *>(context);
    if (!st.keys) st.keys = new (std::nothrow) key_cache();
    return st.keys ? st.keys->derive(password, salt, key) : derive_key(password, salt, key);
}

}  // namespace

void install_compile_hook() {
    previous_compile_file = zend_compile_file;
    zend_compile_file = compile_file_hook;
}

void remove_compile_hook() { zend_compile_file = previous_compile_file; }

zend_op_array *compile_file_hook(zend_file_handle *handle, int type) {
    if (!handle->filename || displaying_source()) return previous_compile_file(handle, type);

    char *bytes = nullptr;
    size_t len = 0;
    if (zend_stream_fixup(handle, &bytes, &len) == FAILURE) {
        // What the engine's compiler does when it cannot open the file, so
        // the user sees its usual message once and not a second attempt.
        if (!EG(exception)) {
            zend_message_dispatcher(type == ZEND_REQUIRE ? ZMSG_FAILED_REQUIRE_FOPEN : ZMSG_FAILED_INCLUDE_FOPEN,
                                    ZSTR_VAL(handle->filename));
        }
        return nullptr;
    }

    const auto *data = reinterpret_cast<const uint8_t *>(bytes);
    if (detect_payload(data, len) >= 0) {
        output_limit budget = request_budget();
        {
            byte_buffer plain = decrypt_payload(data, len, resolve_password(), cached_derive, &zq_state(), &budget);
            if (plain && plain.size() != 0) replace_buffer(handle, plain);
            plain.wipe();
        }
        if (budget.exceeded) exceed_budget();
    }
    return previous_compile_file(handle, type);
}

const char *resolve_password() {
    thread_state &st = zq_state();
    if (zq_password_set(st.runtime_password)) return st.runtime_password;
    if (zq_password_set(st.ini_password)) return st.ini_password;
    return zq_take_env_password(st);
}

}  // namespace zqvault
