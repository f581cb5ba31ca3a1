// The passwords `zqvault run` hands to the PHP processes of a job
// (files/password_handover.h): taken once, at module start-up, from the
// descriptor that ZQVAULT_RUN_FD names, which is closed before any script
// runs. They become the process-wide set of zqvault.password_file (see
// loader/password.h), in place of whatever file the value names: the job's
// user could not read the server's root-only file anyway.
#pragma once

#include <string>

#include "files/password_file.h"

namespace zqvault {

// False when the process was not started by zqvault run (no ZQVAULT_RUN_FD),
// or when the passwords could not be taken: then one warning names the
// reason, and the job runs without them. `label` names the source for the
// information table.
bool take_inherited_passwords(password_list &out, std::string &label) noexcept;

}  // namespace zqvault
