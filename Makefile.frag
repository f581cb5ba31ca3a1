# The zqvault command-line tool, built from the same engine-free core as the
# module and installed beside it by `make install`. Its objects are kept
# apart from the module's, which are compiled for the engine.
ZQVAULT_CLI_SRCS = $(wildcard $(srcdir)/cli/*.cpp $(srcdir)/codec/*.cpp $(srcdir)/files/*.cpp $(srcdir)/archive/*.cpp)
ZQVAULT_CLI_OBJS = $(patsubst $(srcdir)/%.cpp,zqcli-obj/%.o,$(ZQVAULT_CLI_SRCS))
# Extra compiler and linker flags for the tool alone (a distribution's
# hardening flags, say). The build's CXXFLAGS and LDFLAGS are not used: the
# sanitizer builds put their instrumentation there for the module only.
ZQVAULT_CLI_CXXFLAGS =
ZQVAULT_CLI_LDFLAGS =

zqcli-obj/%.o: $(srcdir)/%.cpp
	@mkdir -p $(@D)
	$(CXX) -std=c++17 -O2 -g -Wall -Wextra $(ZQVAULT_CLI_CXXFLAGS) -I$(srcdir) $(ZQVAULT_DEPS_CFLAGS) -MMD -MP -c $< -o $@

-include $(ZQVAULT_CLI_OBJS:.o=.d)

$(builddir)/zqvault: $(ZQVAULT_CLI_OBJS)
	$(CXX) $(ZQVAULT_CLI_CXXFLAGS) $(ZQVAULT_CLI_LDFLAGS) -o $@ $(ZQVAULT_CLI_OBJS) $(ZQVAULT_DEPS_LIBS) -lpthread

all: $(ZQVAULT_CLI_TARGET)

install: $(ZQVAULT_CLI_INSTALL)

install-zqvault-cli: $(builddir)/zqvault
	$(mkinstalldirs) $(INSTALL_ROOT)$(prefix)/bin
	$(INSTALL) -m 755 $(builddir)/zqvault $(INSTALL_ROOT)$(prefix)/bin/zqvault
	@echo "Installing the zqvault tool:      $(INSTALL_ROOT)$(prefix)/bin/zqvault"

clean: zqvault-cli-clean
zqvault-cli-clean:
	rm -rf zqcli-obj $(builddir)/zqvault

# The benchmark suite: a table of ratios against baselines of the same run.
bench:
	bash $(srcdir)/scripts/bench.sh

# Load, sanitizers, fuzzing, killed writers, power-loss replay, hostile
# inputs; ends with a table.
reliability:
	bash $(srcdir)/scripts/reliability.sh

# Regenerates zqvault_arginfo.h from zqvault.stub.php.
arginfo:
	bash $(srcdir)/scripts/gen-arginfo.sh

.PHONY: install-zqvault-cli zqvault-cli-clean arginfo bench reliability
