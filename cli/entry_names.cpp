#include "cli/entry_names.h"

namespace zqvault::cli {

std::string unsafe_name_reason(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.front() == '/') return "absolute name";
    if (name.back() == '/') return "name ends with '/' (not a file)";
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part == "..") return "name contains '..', which would leave the target directory";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return "";
}

std::string entry_name_from_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace zqvault::cli
