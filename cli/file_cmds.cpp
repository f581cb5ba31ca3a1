// zqvault inspect and zqvault decrypt: single encrypted files.
//
// inspect only ever decodes scramble-mode files (keyless, so their plaintext
// size is no secret) and never prints any plaintext; AES files are described
// from their header alone, without asking for a password.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/beneath.h"
#include "cli/tool_temp.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "codec/codec.h"
#include "files/path_text.h"
#include "files/temporaries.h"

namespace zqvault::cli {

namespace {

// What an AES file's or archive's key comes from, as inspect names it.
const char *key_form(key_derivation how) { return how == key_derivation::hkdf ? "machine key" : "password"; }

struct file_report {
    std::string file;
    std::string format = "plain";  // ZQ_ENC_V3, ZQ_ENC_V2, ZQARC001, plain
    int generation = 0;            // 2 or 3 for encrypted files
    int mode_byte = -1;
    std::string mode;              // scramble, aes
    std::string key;               // AES files and archives: "password" or "machine key"
    uint64_t kept_header = 0;      // AES files: bytes of header comment kept in plain text (0: none)
    uint64_t size = 0;
    uint64_t payload_size = 0;     // bytes after the header (ciphertext in AES mode)
    bool plaintext_known = false;
    uint64_t plaintext_size = 0;
    uint64_t index_offset = 0;     // archives
    std::string problem;           // empty when the file looks sound
    bool unreadable = false;
};

// The larger of the two probe sizes, so one read of the file's start serves both the archive and
// the payload check.
constexpr size_t head_size = payload_probe_size > archive_probe_size ? payload_probe_size : archive_probe_size;

void describe(file_report &r) {
    struct stat st;
    std::string why;
    const int fd = open_regular(r.file.c_str(), false, &st, why);
    if (fd < 0) {
        r.problem = why;
        r.unreadable = true;
        return;
    }
    r.size = static_cast<uint64_t>(st.st_size);
    uint8_t head[head_size];
    ssize_t n = 0;
    for (ssize_t got; n < static_cast<ssize_t>(sizeof head) && (got = read(fd, head + n, sizeof head - n)) > 0;)
        n += got;
    close(fd);
    const uint64_t len = static_cast<uint64_t>(n);

    const archive_header_info arc = describe_archive_header(head, len, r.size);
    if (arc.state != archive_header_state::not_archive) {
        r.format = "ZQARC001";
        r.index_offset = arc.index_offset;
        if (arc.state != archive_header_state::damaged) r.key = key_form(arc.how);
        if (arc.state == archive_header_state::damaged)
            r.problem = "archive header is damaged (bad version or checksum)";
        else if (arc.state == archive_header_state::index_outside)
            r.problem = "index offset lies outside the file";
        return;
    }
    const payload_info p = describe_payload(head, len, r.size);
    if (p.kind == payload_kind::not_encrypted) return;
    r.format = p.kind == payload_kind::v2 ? "ZQ_ENC_V2" : "ZQ_ENC_V3";
    r.generation = p.generation;
    r.mode_byte = p.mode_byte;
    r.mode = p.kind == payload_kind::v3_aes ? "aes" : "scramble";
    if (p.damage == payload_damage::header_cut_short) {
        r.problem = payload_damage_text(p.damage);
        return;
    }
    if (p.kind == payload_kind::v3_aes) {
        if (p.damage != payload_damage::unknown_derivation) r.key = key_form(p.derivation);
        if (p.damage != payload_damage::none) {
            r.problem = payload_damage_text(p.damage);
            return;
        }
        r.payload_size = p.body_size;
        if (p.layout == aes_layout::header_kept) r.kept_header = p.kept_size;
        return;
    }
    r.payload_size = p.body_size;
    byte_buffer whole = read_regular(r.file.c_str(), false, why);
    if (!whole) {
        r.problem = "cannot read: " + why;
        r.unreadable = true;
        return;
    }
    byte_buffer plain = decrypt_payload(whole.data(), whole.size(), nullptr);
    if (!plain) {
        r.problem = "payload cannot be decoded";
        return;
    }
    r.plaintext_known = true;
    r.plaintext_size = plain.size();
    plain.wipe();
}

std::string human_line(const file_report &r) {
    std::ostringstream s;
    s << printable(r.file) << ": ";
    if (r.unreadable) {
        s << "cannot inspect: " << r.problem;
        return s.str();
    }
    if (r.format == "plain") {
        s << "not encrypted, " << r.size << " bytes";
    } else if (r.format == "ZQARC001") {
        s << "archive ZQARC001, " << r.size << " bytes";
        if (r.problem.empty()) s << ", index at offset " << r.index_offset << ", key from a " << r.key;
    } else {
        s << "encrypted " << r.format << " (generation " << r.generation << "), ";
        if (r.mode == "aes") s << "AES-256-GCM mode";
        else s << "scramble mode";
        if (r.kept_header) s << ", header kept (" << r.kept_header << " bytes)";
        if (r.generation == 3 && r.mode_byte > 1) s << " (mode byte " << r.mode_byte << ")";
        s << ", " << r.size << " bytes";
        if (r.problem.empty()) {
            s << (r.mode == "aes" ? ", ciphertext " : ", payload ") << r.payload_size << " bytes";
            if (r.plaintext_known) s << ", plaintext " << r.plaintext_size << " bytes";
            else if (r.mode == "aes") s << " (plaintext size needs the password), key from a " << r.key;
        }
    }
    if (!r.problem.empty()) s << "; damaged: " << r.problem;
    return s.str();
}

std::string json_object(const file_report &r) {
    std::ostringstream s;
    s << "{\"file\":" << json_string(r.file);
    if (r.unreadable) {
        s << ",\"error\":" << json_string(r.problem) << "}";
        return s.str();
    }
    s << ",\"format\":" << json_string(r.format) << ",\"size\":" << r.size;
    if (r.generation) {
        s << ",\"generation\":" << r.generation << ",\"mode\":" << json_string(r.mode);
        if (r.mode_byte >= 0) s << ",\"mode_byte\":" << r.mode_byte;
        if (r.mode == "aes") s << ",\"header_kept\":" << r.kept_header;
        s << ",\"payload_size\":" << r.payload_size << ",\"plaintext_size\":";
        if (r.plaintext_known) s << r.plaintext_size;
        else s << "null";
    }
    if (r.format == "ZQARC001") s << ",\"index_offset\":" << r.index_offset;
    if (!r.key.empty()) s << ",\"key\":" << json_string(r.key);
    s << ",\"damaged\":" << (r.problem.empty() ? "false" : "true");
    if (!r.problem.empty()) s << ",\"problem\":" << json_string(r.problem);
    s << "}";
    return s.str();
}

}  // namespace

// A bad file does not stop the loop; it only makes the final status a failure. JSON is collected
// and printed once after the last file, so the array is always closed.
int run_inspect(const inspect_options &o) {
    int status = exit_ok;
    std::string json = "[";
    for (size_t i = 0; i < o.files.size(); i++) {
        file_report r;
        r.file = o.files[i];
        describe(r);
        if (!r.problem.empty()) status = exit_failure;
        if (o.json) {
            // The comma goes before each object but the first: two files give [{...},{...}], and
            // no files give [].
            json += (i ? "," : "") + json_object(r);
            if (r.unreadable) report_error(printable(r.file), r.problem);
        } else if (r.unreadable) {
            report_error(printable(r.file), r.problem);
        } else {
            printf("%s\n", human_line(r).c_str());
        }
    }
    if (o.json) printf("%s]\n", json.c_str());
    fflush(stdout);
    return status;
}

// Input is read and decrypted in memory before the output is touched, so a wrong password or a
// damaged payload leaves an existing output file as it was.
int run_decrypt(const decrypt_options &o) {
    std::string why;
    byte_buffer file = read_regular(o.file.c_str(), false, why);
    if (!file) {
        report_error(printable(o.file), "cannot read: " + why);
        return exit_failure;
    }
    const payload_kind kind = describe_payload(file.data(), file.size(), file.size()).kind;
    if (kind == payload_kind::not_encrypted) {
        report_error(printable(o.file), "not an encrypted file");
        return exit_failure;
    }
    const bool aes = kind == payload_kind::v3_aes;
    secret password;
    if (aes && !obtain_password(o.password_file, password_use::open, o.file, password)) return exit_failure;

    decrypt_failure failure = decrypt_failure::none;
    byte_buffer plain = decrypt_payload(file.data(), file.size(), aes ? password.c_str() : nullptr, nullptr, nullptr,
                                        nullptr, &failure);
    // Cleared before the result is checked, so the failure path drops it too.
    password.clear();
    if (!plain) {
        report_error(printable(o.file), std::string(aes ? "cannot decrypt: " : "cannot decode: ") +
                                            decrypt_failure_text(failure));
        return exit_failure;
    }

    int status = exit_ok;
    if (o.out == "-") {
        if (plain.size() && fwrite(plain.data(), 1, plain.size(), stdout) != plain.size()) status = exit_failure;
        // stdout is buffered, so a full disk or closed pipe may show only at this flush.
        if (fflush(stdout) != 0) status = exit_failure;
        if (status != exit_ok) report_error("stdout", "write failed: " + errno_text(errno));
    } else {
        struct stat st;
        const bool have_mode = stat(o.file.c_str(), &st) == 0;
        int err;
        replace_result r;
        {
            // Leftovers of killed runs in the directory written to go first.
            const fd_guard dir_fd(open(directory_of(o.out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A directory that cannot be opened just skips the clean-up.
            if (dir_fd.get() >= 0) remove_stale_temps(dir_fd.get());
        }
        {
            // The recovered source is private until it has the encrypted file's mode.
            const umask_scope private_files(077);
            temp_registration registration;
            // Cleared so that a leftover value is not taken for the cause; if it is still 0 after
            // a failure, the message falls back to EIO.
            errno = 0;
            replace_attrs attrs;
            attrs.mode = have_mode ? st.st_mode : 0600;
            attrs.times[0] = have_mode ? st.st_atim : timespec{0, UTIME_OMIT};
            attrs.times[1] = have_mode ? st.st_mtim : timespec{0, UTIME_OMIT};
            // When the input's stat failed, null is passed instead of attrs, and the write still
            // goes ahead.
            r = replace_file(o.out.c_str(), plain.data(), plain.size(), &registration, have_mode ? &attrs : nullptr);
            // Saved inside the block, because the destructors that run at its end may change
            // errno.
            err = errno;
        }
        if (r != replace_result::ok) {
            report_error(printable(o.out), std::string(r == replace_result::cannot_create ? "cannot create: "
                                                                                          : "write failed: ") +
                                               errno_text(err ? err : EIO));
            status = exit_failure;
        }
    }
    // Reached after failed writes as well, since they set status instead of returning.
    plain.wipe();
    return status;
}

}  // namespace zqvault::cli
