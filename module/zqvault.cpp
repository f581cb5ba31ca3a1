// Module entry, lifecycle, the INI directive and the information table.
#include "glue/compat.h"
#include "glue/state.h"
#include "loader/hook.h"
#include "codec/key_cache.h"
#include "wrapper/wrapper.h"
#include "archive/archive.h"
#include "php_zqvault.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <openssl/crypto.h>

#include "zqvault_arginfo.h"

#ifdef ZTS
int thread_state_id;
ZEND_TSRMLS_CACHE_DEFINE()
#else
thread_state thread_state_global;
#endif

static const zend_function_entry *const zqvault_functions = ext_functions;

static const zend_ini_entry_def zqvault_ini_entries[] = {
    ZEND_INI_ENTRY2("zqvault.password", "", ZEND_INI_SYSTEM, OnUpdateString,
                    reinterpret_cast<void *>(XtOffsetOf(thread_state, ini_password)),
                    ZQ_INI_STATE_ADDR(thread_state_id, thread_state_global))
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};

// Wiped over the whole stored length: a password may hold zero bytes, and
// what follows the first one is as secret as what precedes it.
static void release_secret(char *&p, size_t &len) {
    if (!p) return;
    OPENSSL_cleanse(p, len);
    free(p);
    p = nullptr;
    len = 0;
}

void zq_set_runtime_password(const char *bytes, size_t len) {
    thread_state &st = zq_state();
    release_secret(st.runtime_password, st.runtime_password_len);
    if (bytes && (st.runtime_password = zend_strndup(bytes, len))) st.runtime_password_len = len;
    // Keys derived under the old password need not outlive it.
    if (st.keys) st.keys->clear();
}

const char *zq_take_env_password(thread_state &st) {
    release_secret(st.env_password, st.env_password_len);
    tsrm_env_lock();
    const char *v = getenv("ZQVAULT_PASSWORD");
    if (zq_password_set(v)) {
        const size_t n = strlen(v);
        if ((st.env_password = static_cast<char *>(malloc(n + 1)))) {
            memcpy(st.env_password, v, n + 1);
            st.env_password_len = n;
        }
    }
    tsrm_env_unlock();
    return st.env_password;
}

void zq_release_state(thread_state &st) {
    release_secret(st.runtime_password, st.runtime_password_len);
    release_secret(st.env_password, st.env_password_len);
    if (st.mounted_archive) {
        zqvault::archive_close(st.mounted_archive);
        st.mounted_archive = nullptr;
    }
    delete st.keys;
    st.keys = nullptr;
}

#ifdef ZTS
// Runs on each new thread once the engine has set up its storage, which is
// where this library's copy of the thread-local cache must be refreshed.
static void thread_state_ctor(void *p) {
    ZEND_TSRMLS_CACHE_UPDATE();
    memset(p, 0, sizeof(thread_state));
}

// A thread that ends takes no secret and no open archive with it.
static void thread_state_dtor(void *p) { zq_release_state(*static_cast<thread_state *>(p)); }
#endif

static PHP_MINIT_FUNCTION(zqvault) {
#ifdef ZTS
    ZEND_TSRMLS_CACHE_UPDATE();
    ts_allocate_id(&thread_state_id, sizeof(thread_state), thread_state_ctor, thread_state_dtor);
#else
    memset(&thread_state_global, 0, sizeof(thread_state_global));
#endif
    // Registration runs the update handler, which writes into the record.
    zend_register_ini_entries_ex(zqvault_ini_entries, module_number, type);
    // Marks the password parameters sensitive: traces show them redacted.
    register_zqvault_symbols(module_number);
    zqvault::install_compile_hook();
    if (php_register_url_stream_wrapper("zqarc", &zqarc_wrapper) != SUCCESS) {
        // The engine unloads a module whose start-up failed: nothing of it
        // may stay reachable, least of all the compile hook.
        zqvault::remove_compile_hook();
        zend_unregister_ini_entries_ex(module_number, type);
        return FAILURE;
    }
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zqvault) {
    zqvault::remove_compile_hook();
    php_unregister_url_stream_wrapper("zqarc");
    zend_unregister_ini_entries_ex(module_number, type);
    zq_release_state(zq_state());
#ifdef ZTS
    // The engine unloads the library after this: the slot must not keep a
    // destructor pointing into it. Freeing it releases the other threads'
    // records now, the same way.
    ts_free_id(thread_state_id);
#endif
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(zqvault) { return SUCCESS; }
static PHP_RSHUTDOWN_FUNCTION(zqvault) { return SUCCESS; }

static PHP_MINFO_FUNCTION(zqvault) {
    const thread_state &st = zq_state();
    php_info_print_table_start();
    php_info_print_table_header(2, "zqvault", "enabled");
    php_info_print_table_row(2, "Version", PHP_ZQVAULT_VERSION);
    php_info_print_table_row(2, "Author", "The zqvault project <zqvault@example.org>");
    php_info_print_table_row(2, "AES-256-GCM", "enabled");
    php_info_print_table_row(2, "V2 compatibility", "enabled");
    php_info_print_table_row(2, "zqarc:// wrapper", "enabled");
    php_info_print_table_row(2, "zqarc archive mounted", st.mounted_archive ? "yes" : "no");
    php_info_print_table_row(2, "Thread safety", ZQ_THREAD_SAFETY_TEXT);
    php_info_print_table_row(2, "zqvault.password", zq_password_set(st.ini_password) ? "set (hidden)" : "not set");
    php_info_print_table_end();
}

zend_module_entry zqvault_module_entry = {
    STANDARD_MODULE_HEADER,
    "zqvault",
    zqvault_functions,
    PHP_MINIT(zqvault),
    PHP_MSHUTDOWN(zqvault),
    PHP_RINIT(zqvault),
    PHP_RSHUTDOWN(zqvault),
    PHP_MINFO(zqvault),
    PHP_ZQVAULT_VERSION,
    STANDARD_MODULE_PROPERTIES,
};

#ifdef COMPILE_DL_ZQVAULT
ZEND_GET_MODULE(zqvault)
#endif
