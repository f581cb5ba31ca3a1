#include "loader/phar_guard.h"

#include <cstring>
#include <string>

#include "glue/boundary.h"
#include "glue/compat.h"
#include "loader/rule.h"

extern "C" {
#include "zend_exceptions.h"
#include "zend_execute.h"
}

namespace zqvault {

namespace {

zif_handler original_load = nullptr;
zif_handler original_map = nullptr;
zif_handler original_web = nullptr;
zend_result (*next_post_startup)() = nullptr;

void refuse(const std::string &shown) {
    zend_throw_error(nullptr, "zqvault: refused \"%s\": not encrypted", shown.c_str());
}

// loadPhar(string $filename, ?string $alias = null): phar opens the name as
// a local path, whatever it looks like. True when the call is refused (or
// the name could not be had: the exception is pending).
bool load_refused(zend_execute_data *execute_data) {
    if (!rule_active() || ZEND_NUM_ARGS() < 1) return false;
    zval *arg = ZEND_CALL_ARG(execute_data, 1);
    ZVAL_DEREF(arg);
    std::string name;
    if (Z_TYPE_P(arg) == IS_STRING) {
        name.assign(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
    } else if (Z_TYPE_P(arg) == IS_OBJECT) {
        // A Stringable: judged by the string phar would get.
        zend_string *s = zval_try_get_string(arg);
        if (!s) return true;
        name.assign(ZSTR_VAL(s), ZSTR_LEN(s));
        zend_string_release(s);
    } else {
        return false;
    }
    if (!path_under_rule(name, true)) return false;
    refuse(name);
    return true;
}

// mapPhar() and webPhar() load the file that is running: the stub.
bool running_file_refused() {
    if (!rule_active() || !zend_is_executing()) return false;
    const zend_string *f = zend_get_executed_filename_ex();
    if (!f) return false;
    const std::string shown(ZSTR_VAL(f), ZSTR_LEN(f));
    if (!path_under_rule(shown, false)) return false;
    refuse(shown);
    return true;
}

// The judgement runs at the boundary and is over before phar's own handler,
// which may bail out, runs.
void guarded_load(INTERNAL_FUNCTION_PARAMETERS) {
    if (at_boundary([&] { return load_refused(execute_data); })) return;
    original_load(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void guarded_map(INTERNAL_FUNCTION_PARAMETERS) {
    if (at_boundary([] { return running_file_refused(); })) return;
    original_map(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void guarded_web(INTERNAL_FUNCTION_PARAMETERS) {
    if (at_boundary([] { return running_file_refused(); })) return;
    original_web(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

zend_internal_function *method_of(const char *method) {
    auto *ce = static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), "phar", 4));
    if (!ce) return nullptr;
    auto *f = static_cast<zend_function *>(zend_hash_str_find_ptr(&ce->function_table, method, strlen(method)));
    return f && f->type == ZEND_INTERNAL_FUNCTION ? &f->internal_function : nullptr;
}

void wrap(const char *method, zif_handler &original, zif_handler guarded) {
    zend_internal_function *f = method_of(method);
    if (!f || original) return;
    original = f->handler;
    f->handler = guarded;
}

void unwrap(const char *method, zif_handler &original, zif_handler guarded) {
    zend_internal_function *f = method_of(method);
    if (f && original && f->handler == guarded) f->handler = original;
    original = nullptr;
}

zend_result post_startup() {
    if (next_post_startup && next_post_startup() != SUCCESS) return FAILURE;
    wrap("loadphar", original_load, guarded_load);
    wrap("mapphar", original_map, guarded_map);
    wrap("webphar", original_web, guarded_web);
    return SUCCESS;
}

}  // namespace

void phar_guard_startup() {
    next_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = post_startup;
}

void phar_guard_shutdown() {
    unwrap("loadphar", original_load, guarded_load);
    unwrap("mapphar", original_map, guarded_map);
    unwrap("webphar", original_web, guarded_web);
}

}  // namespace zqvault
