# The zqvault command-line tool, built from the same engine-free core as the
# module and installed beside it by `make install`.
ZQVAULT_CLI_SRCS = $(wildcard $(srcdir)/cli/*.cpp $(srcdir)/codec/*.cpp $(srcdir)/archive/*.cpp) \
	$(srcdir)/loader/file_util.cpp
ZQVAULT_CLI_HDRS = $(wildcard $(srcdir)/cli/*.h $(srcdir)/codec/*.h $(srcdir)/archive/*.h $(srcdir)/loader/file_util.h)

$(builddir)/zqvault: $(ZQVAULT_CLI_SRCS) $(ZQVAULT_CLI_HDRS)
	$(CXX) -std=c++17 -O2 -g -Wall -Wextra -I$(srcdir) $(ZQVAULT_DEPS_CFLAGS) -o $@ $(ZQVAULT_CLI_SRCS) $(ZQVAULT_DEPS_LIBS) -lpthread

all: $(ZQVAULT_CLI_TARGET)

install: $(ZQVAULT_CLI_INSTALL)

install-zqvault-cli: $(builddir)/zqvault
	$(mkinstalldirs) $(INSTALL_ROOT)$(prefix)/bin
	$(INSTALL) -m 755 $(builddir)/zqvault $(INSTALL_ROOT)$(prefix)/bin/zqvault
	@echo "Installing the zqvault tool:      $(INSTALL_ROOT)$(prefix)/bin/zqvault"

# Regenerates zqvault_arginfo.h from zqvault.stub.php.
arginfo:
	bash $(srcdir)/scripts/gen-arginfo.sh

.PHONY: install-zqvault-cli arginfo
