// Command-line bridge to the codec for the interoperability test.
//
//   codec_tool encrypt scramble|aes IN OUT   encrypt_payload (use-AES flag 0 or 1)
//   codec_tool encrypt keep IN OUT           encrypt_payload_keeping_header
//   codec_tool decrypt IN OUT                decrypt_payload
//   codec_tool seal KEYHEX IN OUT            seal_blob with a 64-hex-digit key
//   codec_tool open KEYHEX IN OUT            open_blob
//   codec_tool detect IN                     prints detect_payload's result
//
// The password is read from ZQ_CODEC_PASSWORD (unset = null password).
// Exit status: 0 success, 1 the codec returned null, 2 usage or I/O error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"

using namespace zqvault;

namespace {

bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const char *path, const byte_buffer &data) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = data.size() == 0 || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

bool parse_key(const char *hex, uint8_t key[key_size]) {
    if (std::strlen(hex) != 2 * key_size) return false;
    for (size_t i = 0; i < key_size; ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (end != pair + 2) return false;
        key[i] = static_cast<uint8_t>(v);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: codec_tool encrypt scramble|aes|keep IN OUT | decrypt IN OUT | seal KEYHEX IN OUT |"
                 " open KEYHEX IN OUT | detect IN\n");
    return 2;
}

int finish(const byte_buffer &result, const char *out_path) {
    if (!result) {
        std::fprintf(stderr, "codec_tool: codec returned null\n");
        return 1;
    }
    if (!write_file(out_path, result)) {
        std::fprintf(stderr, "codec_tool: cannot write %s\n", out_path);
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    const char *password = std::getenv("ZQ_CODEC_PASSWORD");
    std::vector<uint8_t> in;
    const char *in_path = nullptr;
    if (cmd == "detect" && argc == 3) {
        in_path = argv[2];
    } else if ((cmd == "decrypt") && argc == 4) {
        in_path = argv[2];
    } else if ((cmd == "encrypt" || cmd == "seal" || cmd == "open") && argc == 5) {
        in_path = argv[3];
    } else {
        return usage();
    }
    if (!read_file(in_path, in)) {
        std::fprintf(stderr, "codec_tool: cannot read %s\n", in_path);
        return 2;
    }

    if (cmd == "detect") {
        std::printf("%d\n", detect_payload(in.data(), in.size()));
        return 0;
    }
    if (cmd == "decrypt") return finish(decrypt_payload(in.data(), in.size(), password), argv[3]);
    if (cmd == "encrypt") {
        const std::string mode = argv[2];
        if (mode == "keep") return finish(encrypt_payload_keeping_header(in.data(), in.size(), password), argv[4]);
        if (mode != "scramble" && mode != "aes") return usage();
        return finish(encrypt_payload(in.data(), in.size(), mode == "aes" ? 1 : 0, password), argv[4]);
    }
    aes_key key;
    if (!parse_key(argv[2], key.data())) return usage();
    if (cmd == "seal") return finish(seal_blob(in.data(), in.size(), key.data()), argv[4]);
    return finish(open_blob(in.data(), in.size(), key.data()), argv[4]);
}
