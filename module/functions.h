// Handlers of the ten script functions; signatures in zqvault.stub.php.
#pragma once

#include "module/compat.h"

ZEND_FUNCTION(zqvault_set_password);
ZEND_FUNCTION(zqvault_encrypt_file);
ZEND_FUNCTION(zqvault_version);
ZEND_FUNCTION(zqarc_mount);
ZEND_FUNCTION(zqarc_unmount);
ZEND_FUNCTION(zqarc_list);
ZEND_FUNCTION(zqarc_get);
ZEND_FUNCTION(zqarc_put);
ZEND_FUNCTION(zqarc_delete);
ZEND_FUNCTION(zqarc_compact);
