// phar's static calls that load an archive and give it an alias
// (Phar::loadPhar, Phar::mapPhar, Phar::webPhar): while
// zqvault.require_encrypted is on, one whose archive lies under the list is
// refused with the rule's Error, so that no alias leads into a phar planted
// there. Without the rule they are phar's own; without phar nothing is done.
#pragma once

namespace zqvault {

// Wraps the calls' handlers after every module has started (phar may be
// loaded after this module); before any request.
void phar_guard_startup();
// Gives phar its handlers back (module shutdown, before this module unloads).
void phar_guard_shutdown();

}  // namespace zqvault
