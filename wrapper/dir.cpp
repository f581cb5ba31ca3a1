// Directory streams: a sorted snapshot of the child names below a directory.
#include <cstring>
#include <string_view>

#include "archive/archive.h"
#include "glue/boundary.h"
#include "wrapper/ops.h"
#include "wrapper/paths.h"
#include "wrapper/wrapper.h"

namespace zqvault {

namespace {

HashTable *children(php_stream *stream) { return static_cast<HashTable *>(stream->abstract); }

ssize_t dir_write(php_stream *, const char *, size_t) { return -1; }
int dir_flush(php_stream *) { return -1; }

ssize_t dir_read(php_stream *stream, char *buf, size_t count) {
    if (count != sizeof(php_stream_dirent)) return -1;
    HashTable *set = children(stream);
    if (!set) return 0;
    // A name that does not fit the record is skipped; the listing goes on
    // with the next one instead of ending there.
    for (;;) {
        zend_string *key;
        zend_ulong index;
        if (zend_hash_get_current_key_ex(set, &key, &index, &set->nInternalPointer) != HASH_KEY_IS_STRING) return 0;
        zend_hash_move_forward_ex(set, &set->nInternalPointer);
        if (ZSTR_LEN(key) >= ZQ_DIRENT_NAME_SIZE) continue;
        auto *ent = reinterpret_cast<php_stream_dirent *>(buf);
        memset(ent, 0, sizeof(*ent));
        memcpy(ent->d_name, ZSTR_VAL(key), ZSTR_LEN(key));
        return sizeof(php_stream_dirent);
    }
}

int dir_close(php_stream *stream, int) {
    if (HashTable *set = children(stream)) {
        zend_hash_destroy(set);
        FREE_HASHTABLE(set);
        stream->abstract = nullptr;
    }
    return 0;
}

int dir_seek(php_stream *stream, zend_off_t offset, int whence, zend_off_t *new_offset) {
    HashTable *set = children(stream);
    if (!set) return -1;
    if (whence == SEEK_END) {
        offset += zend_hash_num_elements(set);
        zend_hash_internal_pointer_reset(set);
    } else if (whence == SEEK_SET) {
        zend_hash_internal_pointer_reset(set);
    }
    if (offset < 0) return -1;
    *new_offset = 0;
    while (*new_offset < offset) {
        if (zend_hash_move_forward(set) == FAILURE) break;
        ++*new_offset;
    }
    return 0;
}

// The child of a live entry below the directory D (length d), or an empty
// view when the entry is not below it.
std::string_view child_of(const std::string &name, const char *dir, size_t d) {
    std::string_view rest(name);
    if (d > 0) {
        if (name.size() <= d + 1 || memcmp(name.data(), dir, d) != 0 || name[d] != '/') return {};
        rest.remove_prefix(d + 1);
    }
    return rest.substr(0, rest.find('/'));
}

}  // namespace

int dir_name_compare(Bucket *a, Bucket *b) {
    return zend_binary_strcmp(ZSTR_VAL(a->key), ZSTR_LEN(a->key), ZSTR_VAL(b->key), ZSTR_LEN(b->key));
}

php_stream *wrapper_dir_open(php_stream_wrapper *wrapper, const char *path, const char *, int options,
                             zend_string **opened_path, php_stream_context * STREAMS_DC) {
    if (opened_path) *opened_path = nullptr;
    if (strncmp(path, url_prefix, url_prefix_len) != 0) return nullptr;
    const char *inner = path + url_prefix_len;
    const size_t length = strlen(inner);

    const zqarc_archive *a = mounted_archive();
    if (!a) {
        php_stream_wrapper_log_error(wrapper, options, "zqarc dir: no archive mounted (call zqarc_mount() first)");
        return nullptr;
    }
    // The directory is found as the stat operation finds it, so the two
    // agree; a directory whose names all continue with another "/" lists
    // nothing (see paths.h). A resolved name is kept in request memory, so
    // that nothing of ours is lost if an engine call below bails out.
    char *scratch = static_cast<char *>(emalloc(length + 1));
    std::string_view dir;
    HashTable *set = nullptr;
    if (find_directory(a, std::string_view(inner, length), scratch, &dir)) {
        ALLOC_HASHTABLE(set);
        zend_hash_init(set, 8, nullptr, nullptr, 0);
        for (const zqarc_entry *e = archive_first_entry(a); e; e = e->next) {
            if (e->flags & entry_deleted) continue;
            const std::string_view child = child_of(e->name, dir.data(), dir.size());
            if (!child.empty()) zend_hash_str_add_empty_element(set, child.data(), child.size());
        }
    }
    efree(scratch);
    if (!set) {
        php_stream_wrapper_log_error(wrapper, options, "zqarc dir: '%s' not found in the mounted archive", inner);
        return nullptr;
    }
    zend_hash_sort_ex(set, zend_sort, dir_name_compare, false);
    return php_stream_alloc(&zqarc_dir_ops, set, nullptr, "r");
}

}  // namespace zqvault

const php_stream_ops zqarc_dir_ops = {
    ZQ_ENTRY(zqvault::dir_write), ZQ_ENTRY(zqvault::dir_read), ZQ_ENTRY(zqvault::dir_close),
    ZQ_ENTRY(zqvault::dir_flush), "zqarc dir",                 ZQ_ENTRY(zqvault::dir_seek),
    nullptr,                      nullptr,                     nullptr,
};
