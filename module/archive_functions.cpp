// zqarc_mount, zqarc_unmount, zqarc_list, zqarc_get, zqarc_put, zqarc_delete,
// zqarc_compact: the script face of the calling thread's mounted archive.
#include "glue/compat.h"

#include "archive/archive.h"
#include "glue/boundary.h"
#include "glue/engine_string.h"
#include "module/script_path.h"
#include "wrapper/wrapper.h"

extern "C" {
#include "ext/standard/php_filestat.h"
}

using namespace zqvault;

#define ZQ_WARN(...) php_error_docref(nullptr, E_WARNING, __VA_ARGS__)

// A mount outlives the open_basedir it was made under: a later request on
// this thread may have another one, and a script may narrow it. Changes to
// the file are judged by the setting in force now, on the path it was
// mounted by.
static bool may_write(const zqarc_archive *a) { return php_check_open_basedir(archive_path(a)) == 0; }

// The calling thread's mounted archive, or null after warning that `fn`
// needs one.
static zqarc_archive *mounted_for(const char *fn) {
    zqarc_archive *a = mounted_archive();
    if (!a) ZQ_WARN("%s: no archive mounted (call zqarc_mount() first)", fn);
    return a;
}

// Later stat calls on zqarc:// paths must ask the wrapper again.
static void clear_stat_cache() { php_clear_stat_cache(0, nullptr, 0); }

ZQ_FUNCTION(zqarc_mount) {
    char *path;
    size_t path_len;
    zend_string *password;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_PATH(path, path_len)
        Z_PARAM_STR(password)
    ZEND_PARSE_PARAMETERS_END();

    // The handle keeps the resolved path: every later write and compaction,
    // in this request or a later one with another working directory, is on
    // the file that was checked here.
    char resolved[MAXPATHLEN];
    const script_path where = resolve_script_path(path, resolved);
    if (where == script_path::refused) RETURN_FALSE;
    if (where != script_path::ok) {
        ZQ_WARN("zqarc_mount: cannot open '%s' (%s)", path, script_path_text(where));
        RETURN_FALSE;
    }
    archive_error why = archive_error::none;
    zqarc_archive *opened = archive_open(resolved, ZSTR_VAL(password), &why);
    if (!opened) {
        ZQ_WARN("zqarc_mount: cannot open '%s' (%s)", path, archive_error_text(why));
        RETURN_FALSE;
    }
    replace_mount(opened);
    clear_stat_cache();
    RETURN_TRUE;
}

ZQ_FUNCTION(zqarc_unmount) {
    ZEND_PARSE_PARAMETERS_NONE();
    if (!mounted_archive()) RETURN_FALSE;
    replace_mount(nullptr);
    clear_stat_cache();
    RETURN_TRUE;
}

ZQ_FUNCTION(zqarc_list) {
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    for (const zqarc_entry *e = archive_first_entry(mounted_archive()); e; e = e->next) {
        if (!(e->flags & entry_deleted)) add_next_index_stringl(return_value, e->name.data(), e->name.size());
    }
}

ZQ_FUNCTION(zqarc_get) {
    char *vpath;
    size_t vpath_len;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_PATH(vpath, vpath_len)
    ZEND_PARSE_PARAMETERS_END();

    zqarc_archive *a = mounted_for("zqarc_get");
    if (!a) RETURN_FALSE;
    zend_string *out = engine_string_from(
        [&](output_limit *budget) { return archive_read(a, std::string(vpath, vpath_len), budget); });
    if (!out) RETURN_FALSE;
    RETURN_NEW_STR(out);
}

ZQ_FUNCTION(zqarc_put) {
    char *vpath;
    size_t vpath_len;
    zend_string *data;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_PATH(vpath, vpath_len)
        Z_PARAM_STR(data)
    ZEND_PARSE_PARAMETERS_END();

    zqarc_archive *a = mounted_for("zqarc_put");
    if (!a) RETURN_FALSE;
    if (!may_write(a)) RETURN_FALSE;
    archive_error why = archive_error::none;
    if (archive_put(a, std::string(vpath, vpath_len), reinterpret_cast<const uint8_t *>(ZSTR_VAL(data)),
                    ZSTR_LEN(data), &why) != 0 ||
        archive_flush(a, &why) != 0) {
        ZQ_WARN("zqarc_put: write failed (%s)", archive_error_text(why));
        RETURN_FALSE;
    }
    clear_stat_cache();
    RETURN_TRUE;
}

ZQ_FUNCTION(zqarc_delete) {
    char *vpath;
    size_t vpath_len;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_PATH(vpath, vpath_len)
    ZEND_PARSE_PARAMETERS_END();

    zqarc_archive *a = mounted_for("zqarc_delete");
    if (!a) RETURN_FALSE;
    if (!may_write(a)) RETURN_FALSE;
    // No such entry is a plain false; a delete that could not be committed
    // is a failed write and says why.
    if (archive_delete(a, std::string(vpath, vpath_len)) != 0) RETURN_FALSE;
    archive_error why = archive_error::none;
    if (archive_flush(a, &why) != 0) {
        ZQ_WARN("zqarc_delete: write failed (%s)", archive_error_text(why));
        RETURN_FALSE;
    }
    clear_stat_cache();
    RETURN_TRUE;
}

ZQ_FUNCTION(zqarc_compact) {
    ZEND_PARSE_PARAMETERS_NONE();
    zqarc_archive *a = mounted_for("zqarc_compact");
    if (!a) RETURN_FALSE;
    if (!may_write(a)) RETURN_FALSE;
    compact_state state = compact_state::unchanged;
    archive_error why = archive_error::none;
    if (archive_compact(a, &state, &why) != 0) {
        if (state == compact_state::unchanged)
            ZQ_WARN("zqarc_compact: failed (%s; %s)", archive_error_text(why), compact_state_text(state));
        else
            ZQ_WARN("zqarc_compact: compacted, but %s%s", compact_state_text(state),
                    state == compact_state::handle_unusable ? " (mount it again)" : "");
        RETURN_FALSE;
    }
    RETURN_TRUE;
}
