// Module entry, lifecycle, the INI directives and the information table.
#include "glue/compat.h"
#include "glue/state.h"
#include "loader/hook.h"
#include "loader/password.h"
#include "loader/refusal_log.h"
#include "loader/rule.h"
#include "wrapper/wrapper.h"
#include "php_zqvault.h"

extern "C" {
#include "ext/standard/info.h"
}

#include "zqvault_arginfo.h"

#include <atomic>

#include <unistd.h>

ZEND_TSRMLS_CACHE_DEFINE()

namespace {

// Passwords read from a file are meant for the engine alone, yet any process
// of the worker's user could read them out of its memory (ptrace,
// /proc/PID/mem) or find them in a core dump. A process that holds them is
// made non-dumpable, once: at start-up, and at the start of a request in a
// process that has not been made so yet, since servers fork their workers
// and some make them dumpable again on purpose (FPM's process.dumpable,
// Apache's CoreDumpDirectory). zqvault.dumpable (system level) leaves the
// process as its server made it, for a debugger.

// The process last made non-dumpable; a forked worker is another one.
std::atomic<pid_t> undumpable_pid{0};

// The value in force on this thread (a pool's or virtual host's may differ
// from php.ini's); read only while the process is not yet non-dumpable.
bool dumpable_allowed() {
    const auto *e = static_cast<const zend_ini_entry *>(
        zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("zqvault.dumpable")));
    return e && e->value && zend_ini_parse_bool(e->value);
}

void guard_file_passwords() noexcept {
    if (!zqvault::file_passwords_held()) return;
    const pid_t self = getpid();
    if (undumpable_pid.load(std::memory_order_relaxed) == self || dumpable_allowed()) return;
    if (zq_make_undumpable() == 0) undumpable_pid.store(self, std::memory_order_relaxed);
}

// The guard's own directive, read where it is used.
const zend_ini_entry_def dumpable_ini_entries[] = {
    ZEND_INI_ENTRY("zqvault.dumpable", "0", ZEND_INI_SYSTEM, nullptr)
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};

// Every directive of the module: each owner keeps its table beside the state
// its handlers write, as opcache keeps its own; start-up registers them in
// this order (the handlers run then, in it).
const zend_ini_entry_def *const ini_tables[] = {
    zqvault::password_ini_entries,
    zqvault::rule_ini_entries,
    dumpable_ini_entries,
};

}  // namespace

static const zend_function_entry *const zqvault_functions = ext_functions;

// The record's release: each folder releases its own part.
static void release_state(thread_state &st) noexcept {
    zqvault::password_release(st.password);
    zqvault::wrapper_release(st.mount);
    zqvault::rule_release(st.rule);
    zqvault::refusal_log_release(st.refused);
}

static PHP_MINIT_FUNCTION(zqvault) {
    thread_record_of_state::start(release_state);
    // Registration runs the update handlers, which write into the record;
    // a password file named in php.ini is read here, once for the process.
    zqvault::password_startup_begin();
    for (const zend_ini_entry_def *table : ini_tables) zend_register_ini_entries_ex(table, module_number, type);
    zqvault::password_startup_end();
    // Marks the password parameters sensitive: traces show them redacted.
    register_zqvault_symbols(module_number);
    zqvault::install_compile_hook();
    if (php_register_url_stream_wrapper("zqarc", &zqarc_wrapper) != SUCCESS) {
        // The engine unloads a module whose start-up failed: nothing of it
        // may stay reachable, least of all the compile hook.
        zqvault::remove_compile_hook();
        zend_unregister_ini_entries_ex(module_number, type);
        zqvault::password_shutdown();
        return FAILURE;
    }
    zqvault::install_rule_guards();
    zqvault::install_cache_gate(PHP_ZQVAULT_VERSION);
    guard_file_passwords();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zqvault) {
    zqvault::remove_compile_hook();
    zqvault::remove_rule_guards();
    php_unregister_url_stream_wrapper("zqarc");
    zend_unregister_ini_entries_ex(module_number, type);
    thread_record_of_state::stop();
    zqvault::password_shutdown();
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(zqvault) {
    guard_file_passwords();
    zqvault::rule_request_begin();
    return SUCCESS;
}
static PHP_RSHUTDOWN_FUNCTION(zqvault) { return SUCCESS; }

static PHP_MINFO_FUNCTION(zqvault) {
    php_info_print_table_start();
    php_info_print_table_header(2, "zqvault", "enabled");
    php_info_print_table_row(2, "Version", PHP_ZQVAULT_VERSION);
    php_info_print_table_row(2, "Author", "The zqvault project <zqvault@example.org>");
    php_info_print_table_row(2, "AES-256-GCM", "enabled");
    php_info_print_table_row(2, "V2 compatibility", "enabled");
    php_info_print_table_row(2, "zqarc:// wrapper", "enabled");
    php_info_print_table_row(2, "zqarc archive mounted", zqvault::mounted_archive() ? "yes" : "no");
    php_info_print_table_row(2, "Thread safety", ZQ_THREAD_SAFETY_TEXT);
    php_info_print_table_row(2, "zqvault.password", zqvault::directive_password_set() ? "set (hidden)" : "not set");
    php_info_print_table_row(2, "zqvault.password_file", zqvault::password_file_status().c_str());
    php_info_print_table_row(2, "zqvault.require_encrypted", zqvault::require_encrypted_status().c_str());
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
