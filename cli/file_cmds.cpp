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

#include "archive/format.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "codec/codec.h"
#include "codec/file_util.h"

namespace zqvault::cli {

namespace {

struct file_report {
    std::string file;
    std::string format = "plain";  // ZQ_ENC_V3, ZQ_ENC_V2, ZQARC001, plain
    int generation = 0;            // 2 or 3 for encrypted files
    int mode_byte = -1;
    std::string mode;              // scramble, aes
    uint64_t size = 0;
    uint64_t payload_size = 0;     // bytes after the header (ciphertext in AES mode)
    bool plaintext_known = false;
    uint64_t plaintext_size = 0;
    uint64_t index_offset = 0;     // archives
    std::string problem;           // empty when the file looks sound
    bool unreadable = false;
};

constexpr size_t head_size = aes_header_size > header_size ? aes_header_size : header_size;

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

    if (len >= archive_magic_size && memcmp(head, archive_magic, archive_magic_size) == 0) {
        r.format = "ZQARC001";
        uint8_t salt[salt_size];
        if (len < header_size || decode_header(head, salt, &r.index_offset) != 0)
            r.problem = "archive header is damaged (bad version or checksum)";
        else if (r.index_offset < header_size || r.index_offset >= r.size)
            r.problem = "index offset lies outside the file";
        OPENSSL_cleanse(salt, sizeof salt);
        return;
    }
    const int mode = detect_payload(head, len);
    if (mode < 0) return;
    const bool v3 = memcmp(head, magic_v3, magic_size) == 0;
    r.format = v3 ? "ZQ_ENC_V3" : "ZQ_ENC_V2";
    r.generation = v3 ? 3 : 2;
    const uint64_t header = v3 ? v3_header_size : magic_size;
    if (v3 && len < v3_header_size) {
        r.mode = "scramble";
        r.problem = "header is cut short";
        return;
    }
    r.mode_byte = v3 ? head[10] : 0;
    if (v3 && mode == 1) {
        r.mode = "aes";
        if (r.size < aes_header_size) r.problem = "too short for an AES-mode file";
        else r.payload_size = r.size - aes_header_size;
        return;
    }
    r.mode = "scramble";
    r.payload_size = r.size - header;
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
        if (r.problem.empty()) s << ", index at offset " << r.index_offset;
    } else {
        s << "encrypted " << r.format << " (generation " << r.generation << "), ";
        if (r.mode == "aes") s << "AES-256-GCM mode";
        else s << "scramble mode";
        if (r.generation == 3 && r.mode_byte > 1) s << " (mode byte " << r.mode_byte << ")";
        s << ", " << r.size << " bytes";
        if (r.problem.empty()) {
            s << (r.mode == "aes" ? ", ciphertext " : ", payload ") << r.payload_size << " bytes";
            if (r.plaintext_known) s << ", plaintext " << r.plaintext_size << " bytes";
            else if (r.mode == "aes") s << " (plaintext size needs the password)";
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
        s << ",\"payload_size\":" << r.payload_size << ",\"plaintext_size\":";
        if (r.plaintext_known) s << r.plaintext_size;
        else s << "null";
    }
    if (r.format == "ZQARC001") s << ",\"index_offset\":" << r.index_offset;
    s << ",\"damaged\":" << (r.problem.empty() ? "false" : "true");
    if (!r.problem.empty()) s << ",\"problem\":" << json_string(r.problem);
    s << "}";
    return s.str();
}

}  // namespace

int run_inspect(const inspect_options &o) {
    int status = exit_ok;
    std::string json = "[";
    for (size_t i = 0; i < o.files.size(); i++) {
        file_report r;
        r.file = o.files[i];
        describe(r);
        if (!r.problem.empty()) status = exit_failure;
        if (o.json) {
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

int run_decrypt(const decrypt_options &o) {
    std::string why;
    byte_buffer file = read_regular(o.file.c_str(), false, why);
    if (!file) {
        report_error(printable(o.file), "cannot read: " + why);
        return exit_failure;
    }
    const int mode = detect_payload(file.data(), file.size());
    if (mode < 0) {
        report_error(printable(o.file), "not an encrypted file");
        return exit_failure;
    }
    const bool aes = mode == 1 && memcmp(file.data(), magic_v3, magic_size) == 0;
    secret password;
    if (aes && !obtain_password(o.password_file, password_use::open, o.file, password)) return exit_failure;

    byte_buffer plain = decrypt_payload(file.data(), file.size(), aes ? password.c_str() : nullptr);
    password.clear();
    if (!plain) {
        report_error(printable(o.file), aes ? "cannot decrypt: wrong password or damaged file"
                                            : "cannot decode: damaged file");
        return exit_failure;
    }

    int status = exit_ok;
    if (o.out == "-") {
        if (plain.size() && fwrite(plain.data(), 1, plain.size(), stdout) != plain.size()) status = exit_failure;
        if (fflush(stdout) != 0) status = exit_failure;
        if (status != exit_ok) report_error("stdout", "write failed: " + errno_text(errno));
    } else {
        struct stat st;
        const bool have_mode = stat(o.file.c_str(), &st) == 0;
        // The recovered source is private until it has the encrypted file's mode.
        const mode_t old_umask = umask(077);
        errno = 0;
        const replace_result r = replace_file(o.out.c_str(), plain.data(), plain.size());
        const int err = errno;
        umask(old_umask);
        if (r != replace_result::ok) {
            report_error(printable(o.out), std::string(r == replace_result::cannot_create ? "cannot create: "
                                                                                          : "write failed: ") +
                                               errno_text(err ? err : EIO));
            status = exit_failure;
        } else if (have_mode) {
            chmod(o.out.c_str(), st.st_mode & 07777);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, o.out.c_str(), times, 0);
        }
    }
    plain.wipe();
    return status;
}

}  // namespace zqvault::cli
