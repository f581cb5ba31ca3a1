#include "loader/inherited_passwords.h"

#include <cstdlib>

#include "files/password_handover.h"
#include "glue/compat.h"

namespace zqvault {

bool take_inherited_passwords(password_list &out, std::string &label) noexcept {
    out.clear();
    // Read before any thread of a threaded server exists.
    const char *value = getenv(handover_variable);
    if (!value) return false;
    int fd = -1;
    const handover_error e = take_handed_passwords(value, out, fd);
    if (e == handover_error::none) {
        try {
            label = "from zqvault run (descriptor " + std::to_string(fd) + ")";
        } catch (...) {
            label.clear();
        }
        return true;
    }
    // A PHP that a PHP of the job started finds the number but no socket:
    // only the processes COMMAND starts itself are handed the passwords.
    php_error_docref(nullptr, E_WARNING, "%s=%s: cannot take the passwords of zqvault run: %s%s", handover_variable,
                     e == handover_error::bad_number ? "(not shown)" : value, handover_error_text(e),
                     e == handover_error::not_open || e == handover_error::not_ours
                         ? " (a PHP started by another PHP process of the job is handed none)"
                         : "");
    return false;
}

}  // namespace zqvault
