dnl zqvault: encrypted PHP source loading and an encrypted archive store.
PHP_ARG_ENABLE([zqvault],
  [whether to enable zqvault],
  [AS_HELP_STRING([--enable-zqvault], [Enable zqvault support])],
  [no])

PHP_ARG_ENABLE([zqvault-werror],
  [whether to treat compiler warnings as errors in zqvault],
  [AS_HELP_STRING([--enable-zqvault-werror], [Build zqvault with -Werror])],
  [no], [no])

if test "$PHP_ZQVAULT" != "no"; then
  dnl 8.2 is the oldest engine zqvault is built and tested against; with an
  dnl older one the build would fail far in, with errors that do not say why.
  dnl A phpize build asks php-config; a build inside the engine's own tree
  dnl has PHP_VERSION_ID.
  AC_MSG_CHECKING([for PHP 8.2 or newer])
  if test -n "$PHP_CONFIG"; then
    zqvault_vernum=`$PHP_CONFIG --vernum 2>/dev/null`
    zqvault_version=`$PHP_CONFIG --version 2>/dev/null`
    zqvault_engine=$PHP_CONFIG
  else
    zqvault_vernum=$PHP_VERSION_ID
    zqvault_version=$PHP_VERSION
    zqvault_engine="the engine being configured"
  fi
  case $zqvault_vernum in
    ''|*[[!0-9]]*) zqvault_vernum=0 ;;
  esac
  if test "$zqvault_vernum" -lt 80200; then
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([zqvault needs PHP 8.2 or newer; $zqvault_engine is PHP ${zqvault_version:-of unknown version}])
  fi
  AC_MSG_RESULT([yes, $zqvault_version])

  PHP_REQUIRE_CXX()

  PKG_CHECK_MODULES([ZQVAULT_DEPS], [zlib libcrypto >= 3.0])
  dnl libdeflate inflates (zlib still deflates). Not every install of it
  dnl has a pkg-config file; then the library is looked for by name.
  PKG_CHECK_MODULES([ZQVAULT_DEFLATE], [libdeflate], [], [
    AC_CHECK_HEADER([libdeflate.h], [], [AC_MSG_ERROR([zqvault needs libdeflate (Debian: libdeflate-dev)])])
    AC_CHECK_LIB([deflate], [libdeflate_zlib_decompress_ex], [ZQVAULT_DEFLATE_LIBS=-ldeflate],
      [AC_MSG_ERROR([zqvault needs libdeflate (Debian: libdeflate-dev)])])
  ])
  ZQVAULT_DEPS_CFLAGS="$ZQVAULT_DEPS_CFLAGS $ZQVAULT_DEFLATE_CFLAGS"
  ZQVAULT_DEPS_LIBS="$ZQVAULT_DEPS_LIBS $ZQVAULT_DEFLATE_LIBS"
  PHP_EVAL_INCLINE([$ZQVAULT_DEPS_CFLAGS])
  PHP_EVAL_LIBLINE([$ZQVAULT_DEPS_LIBS], [ZQVAULT_SHARED_LIBADD])
  PHP_ADD_LIBRARY([stdc++], 1, [ZQVAULT_SHARED_LIBADD])
  PHP_SUBST([ZQVAULT_SHARED_LIBADD])

  dnl The engine-free core is listed by directory so that new core files need
  dnl no change here.
  zqvault_core=`cd $abs_srcdir && ls codec/*.cpp files/*.cpp archive/*.cpp 2>/dev/null | tr '\n' ' '`
  zqvault_glue="module/zqvault.cpp module/source_functions.cpp module/archive_functions.cpp loader/hook.cpp loader/password.cpp loader/inherited_passwords.cpp loader/refusal_log.cpp loader/rule.cpp loader/vouched.cpp loader/per_dir.cpp loader/phar_guard.cpp wrapper/wrapper.cpp wrapper/dir.cpp wrapper/paths.cpp"

  zqvault_cxxflags="-std=c++17 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -fvisibility=hidden -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1"
  if test "$PHP_ZQVAULT_WERROR" != "no"; then
    zqvault_cxxflags="$zqvault_cxxflags -Werror"
  fi

  PHP_NEW_EXTENSION([zqvault], [$zqvault_glue $zqvault_core], [$ext_shared], [], [$zqvault_cxxflags], [cxx])
  PHP_ADD_INCLUDE([$ext_srcdir])

  dnl The command-line tool needs CLI11 (Debian: libcli11-dev); without it the
  dnl module is still built.
  PHP_SUBST([ZQVAULT_DEPS_CFLAGS])
  PHP_SUBST([ZQVAULT_DEPS_LIBS])
  AC_LANG_PUSH([C++])
  AC_CHECK_HEADER([CLI/CLI.hpp], [
    ZQVAULT_CLI_TARGET=zqvault
    ZQVAULT_CLI_INSTALL=install-zqvault-cli
  ], [AC_MSG_WARN([CLI11 not found: the zqvault command-line tool will not be built])])
  AC_LANG_POP([C++])
  PHP_SUBST([ZQVAULT_CLI_TARGET])
  PHP_SUBST([ZQVAULT_CLI_INSTALL])
  PHP_ADD_MAKEFILE_FRAGMENT
  PHP_ADD_BUILD_DIR([$ext_builddir/codec $ext_builddir/files $ext_builddir/archive $ext_builddir/module $ext_builddir/loader $ext_builddir/wrapper])
fi
