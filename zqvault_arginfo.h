/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: 3badc9c834eb63cab34bc875cf00615d778b267f */

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqvault_set_password, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, password, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqvault_encrypt_file, 0, 2, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, source, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, dest, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, password, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, use_aes, _IS_BOOL, 0, "false")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, keep_header, _IS_BOOL, 0, "false")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqvault_version, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqarc_mount, 0, 2, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, archive, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, password, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqarc_unmount, 0, 0, _IS_BOOL, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqarc_list, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_zqarc_get, 0, 1, MAY_BE_STRING|MAY_BE_FALSE)
	ZEND_ARG_TYPE_INFO(0, vpath, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqarc_put, 0, 2, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, vpath, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, data, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zqarc_delete, 0, 1, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO(0, vpath, IS_STRING, 0)
ZEND_END_ARG_INFO()

#define arginfo_zqarc_compact arginfo_zqarc_unmount


ZEND_FUNCTION(zqvault_set_password);
/* Needs two of its four arguments; a password left out arrives as null and use_aes as false. */
ZEND_FUNCTION(zqvault_encrypt_file);
ZEND_FUNCTION(zqvault_version);
ZEND_FUNCTION(zqarc_mount);
ZEND_FUNCTION(zqarc_unmount);
ZEND_FUNCTION(zqarc_list);
/* Declared to return a string or false, so a caller has to compare with === false: an empty string
   is also falsy. */
ZEND_FUNCTION(zqarc_get);
ZEND_FUNCTION(zqarc_put);
ZEND_FUNCTION(zqarc_delete);
/* Takes no arguments and returns a bool, the same signature as zqarc_unmount, whose argument info
   it shares through the define above. A change to one signature therefore needs separate argument
   info. */
ZEND_FUNCTION(zqarc_compact);


/* Pairs each function with its argument info; the engine reads entries until the empty one from
   ZEND_FE_END, which must stay last. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(zqvault_set_password, arginfo_zqvault_set_password)
	ZEND_FE(zqvault_encrypt_file, arginfo_zqvault_encrypt_file)
	ZEND_FE(zqvault_version, arginfo_zqvault_version)
	ZEND_FE(zqarc_mount, arginfo_zqarc_mount)
	ZEND_FE(zqarc_unmount, arginfo_zqarc_unmount)
	ZEND_FE(zqarc_list, arginfo_zqarc_list)
	ZEND_FE(zqarc_get, arginfo_zqarc_get)
	ZEND_FE(zqarc_put, arginfo_zqarc_put)
	ZEND_FE(zqarc_delete, arginfo_zqarc_delete)
	ZEND_FE(zqarc_compact, arginfo_zqarc_compact)
	ZEND_FE_END
};

/* Marks the password parameters as sensitive, so that backtraces show a placeholder object instead
   of the value. It must run after the functions above are registered, because each one is looked
   up by name in the compiler's function table and the result is used without a null check. */
static void register_zqvault_symbols(int module_number)
{

	/* The number after the lookup is the parameter's position counted from 0; password is the
	   first here. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(CG(function_table), "zqvault_set_password", sizeof("zqvault_set_password") - 1), 0, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* Position 2, since source is 0 and dest is 1. Reordering the parameters in the stub has to
	   move this index along. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(CG(function_table), "zqvault_encrypt_file", sizeof("zqvault_encrypt_file") - 1), 2, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);

	/* Position 1: the archive path at 0 stays visible in backtraces, and only the password is
	   hidden. */
	zend_add_parameter_attribute(zend_hash_str_find_ptr(CG(function_table), "zqarc_mount", sizeof("zqarc_mount") - 1), 1, ZSTR_KNOWN(ZEND_STR_SENSITIVEPARAMETER), 0);
}
