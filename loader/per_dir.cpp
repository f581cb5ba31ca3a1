#include "loader/per_dir.h"

#include <cstring>
#include <string>

#include "glue/state.h"
#include "loader/rule.h"

extern "C" {
#include "SAPI.h"
#include "main/php_globals.h"
#include "zend_execute.h"
#include "zend_ini.h"
}

namespace zqvault {

namespace {

using update_handler = decltype(zend_ini_entry::on_modify);

enum : unsigned { prepend = 1u, append = 2u, search_path = 4u };

struct watched {
    const char *name;
    unsigned bit;
    update_handler original;
};

watched directives[] = {
    {"auto_prepend_file", prepend, nullptr},
    {"auto_append_file", append, nullptr},
    {"include_path", search_path, nullptr},
};

template <size_t I>
ZEND_INI_MH(on_update_watched) {
    const auto result = directives[I].original(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    if (result != SUCCESS) return result;
    unsigned &bits = zq_state().rule.per_dir;
    if (stage == ZEND_INI_STAGE_HTACCESS) {
        bits |= directives[I].bit;
    } else if (stage != ZEND_INI_STAGE_RUNTIME) {
        // Start-up, a pool's or virtual host's value, the restore at the
        // end of the request: the system's.
        bits &= ~directives[I].bit;
    }
    return result;
}

template <size_t I>
void wrap() {
    auto *entry = static_cast<zend_ini_entry *>(
        zend_hash_str_find_ptr(EG(ini_directives), directives[I].name, strlen(directives[I].name)));
    if (!entry || !entry->on_modify || directives[I].original) return;
    directives[I].original = entry->on_modify;
    entry->on_modify = on_update_watched<I>;
}

template <size_t I>
void unwrap() {
    auto *entry = static_cast<zend_ini_entry *>(
        zend_hash_str_find_ptr(EG(ini_directives), directives[I].name, strlen(directives[I].name)));
    if (entry && directives[I].original && entry->on_modify == on_update_watched<I>)
        entry->on_modify = directives[I].original;
}

bool same_name(const zend_string *a, const char *b) {
    return b && ZSTR_LEN(a) == strlen(b) && memcmp(ZSTR_VAL(a), b, ZSTR_LEN(a)) == 0;
}

}  // namespace

void per_dir_startup() {
    wrap<0>();
    wrap<1>();
    wrap<2>();
}

void per_dir_shutdown() {
    unwrap<0>();
    unwrap<1>();
    unwrap<2>();
}

bool per_dir_under_rule(const zend_file_handle *handle, bool searched) {
    const unsigned bits = zq_state().rule.per_dir;
    if (!bits || !handle->filename || handle->primary_script) return false;
    bool led = false;
    // The engine compiles the two files by the directives' values before and
    // after the main script, with nothing running.
    if (!zend_is_executing()) {
        led = ((bits & prepend) && same_name(handle->filename, PG(auto_prepend_file))) ||
              ((bits & append) && same_name(handle->filename, PG(auto_append_file)));
    }
    if (!led && searched && (bits & search_path)) led = true;
    if (!led) return false;
    const char *main_script = SG(request_info).path_translated;
    return main_script && path_under_rule(main_script, false);
}

}  // namespace zqvault
