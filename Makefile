# Thin front end over CMake.
#   make        the program, in build/
#   make test   every test, built with AddressSanitizer and UBSan, in build-san/
#   make test-windows
#               every test of a mingw-w64 cross build, run under Wine, in
#               build-windows/ (installs the cross compiler and Wine if missing)
#   make demo   a sample Amiga save set to DOS and back, in build/demo/
#   make install PREFIX=...   the program, stripped, and its man page
#               (default /usr/local)
#   make package
#               build-release/kaldoc_<version>_amd64.deb and
#               build-windows-release/kaldoc-<version>-windows-x86_64.zip
#   make release-check
#               Release builds without tests under g++, clang++ and with
#               Debian's hardening flags, warnings as errors, each program
#               checked with nm for the tests' hooks
#   make fuzz   every fuzz target for FUZZ_SECONDS, with clang++, in build-fuzz/
#   make lint   clang-tidy and cppcheck over the sources, from build/, and
#               over the Windows sources, from build-windows/, where the cross
#               compiler is installed
#   make bench  kaldoc's steps timed against their floors, Release, in
#               build-bench/ (BENCH_REPS runs a case; POSIX only)
# Every build here treats warnings as errors; WERROR=OFF turns that off.
BUILD     ?= build
BUILD_SAN ?= build-san
BUILD_WIN ?= build-windows
BUILD_FUZZ ?= build-fuzz
BUILD_REL ?= build-release
BUILD_WIN_REL ?= build-windows-release
BUILD_CHECK ?= build-check
BUILD_BENCH ?= build-bench
BENCH_REPS ?= 31
FUZZ_SECONDS ?= 60
CLANGXX   ?= clang++
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE     ?= cmake
PREFIX    ?= /usr/local
WERROR    ?= ON
CONFIGURE  = $(CMAKE) -DKALDOC_WERROR=$(WERROR)

.PHONY: all build test test-windows windows-deps windows-compiler demo install package package-deb \
	package-windows release-check fuzz fuzz-corpus lint lint-configure lint-tidy lint-cppcheck \
	lint-windows bench clean

all: build

build:
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test:
	@# KALDOC_TESTS=ON: without GoogleTest this fails instead of testing nothing.
	$(CONFIGURE) -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DKALDOC_SANITIZE=ON -DKALDOC_TESTS=ON
	$(CMAKE) --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure --no-tests=error -j $(JOBS)

# Wine in a prefix of the build's own, with no display and no questions.
WINE_ENV = WINEPREFIX=$(abspath $(BUILD_WIN))/wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES=mscoree,mshtml=

# The cross build of the tests, configured alike by test-windows and lint.
MINGW_CXX = x86_64-w64-mingw32-g++-posix
CONFIGURE_WIN = $(CONFIGURE) -S . -B $(BUILD_WIN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALDOC_WINEPREFIX=$(abspath $(BUILD_WIN))/wineprefix -DKALDOC_TESTS=ON

test-windows: windows-deps
	$(CONFIGURE_WIN)
	$(CMAKE) --build $(BUILD_WIN) -j $(JOBS)
	@# The prefix is made once, before tests start in parallel in it.
	test -f $(BUILD_WIN)/wineprefix/system.reg || env $(WINE_ENV) wineboot --init
	@# Now and then a Wine process dies at start when many start at once
	@# (no output, a hundredth of a second); a real failure fails every time.
	ctest --test-dir $(BUILD_WIN) --output-on-failure --no-tests=error -j $(JOBS) --repeat until-pass:3; \
	    status=$$?; env $(WINE_ENV) wineserver -w; exit $$status

# What the Windows build needs, from Debian's packages, when it is missing:
# the cross compiler and its zlib alone for the zip, Wine and GoogleTest too
# for the tests.
windows-compiler:
	@need=""; \
	command -v $(MINGW_CXX) >/dev/null || need="$$need g++-mingw-w64-x86-64-posix"; \
	dpkg -s libz-mingw-w64-dev >/dev/null 2>&1 || need="$$need libz-mingw-w64-dev"; \
	if [ -n "$$need" ]; then \
	    echo "installing:$$need"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$need; \
	fi

windows-deps: windows-compiler
	@need=""; \
	command -v wine >/dev/null || need="$$need wine wine64"; \
	dpkg -s googletest >/dev/null 2>&1 || need="$$need googletest"; \
	if [ -n "$$need" ]; then \
	    echo "installing:$$need"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$need; \
	fi

demo: build
	$(CMAKE) -DKALDOC=$(BUILD)/kaldoc -DKALDOC_DEMO=$(BUILD)/kaldoc_demo -DWORK=$(BUILD)/demo -P tools/demo/round_trip.cmake

# The runner makes the demo save set itself, in $(BUILD_BENCH)/bench-work.
bench:
	$(CONFIGURE) -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF
	$(CMAKE) --build $(BUILD_BENCH) -j $(JOBS) --target kaldoc kaldoc_demo kaldoc_floor kaldoc_bench
	$(BUILD_BENCH)/bench/bench --kaldoc $(BUILD_BENCH)/kaldoc --floor $(BUILD_BENCH)/bench/floor \
		--demo $(BUILD_BENCH)/kaldoc_demo --work $(BUILD_BENCH)/bench-work --reps $(BENCH_REPS)

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX) --strip

# Packages come from Release builds of their own, without tests. The .deb
# gets Debian's hardening flags where dpkg-buildflags is there; CPack strips
# the programs.
package: package-deb package-windows

DEB_FLAGS = $(if $(shell command -v dpkg-buildflags),$(HARDENING_FLAGS))
HARDENING = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
HARDENING_FLAGS = -DCMAKE_CXX_FLAGS="$$($(HARDENING) CXXFLAGS) $$($(HARDENING) CPPFLAGS)" \
	-DCMAKE_EXE_LINKER_FLAGS="$$($(HARDENING) LDFLAGS)"

package-deb:
	$(CONFIGURE) -S . -B $(BUILD_REL) -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF $(DEB_FLAGS)
	$(CMAKE) --build $(BUILD_REL) -j $(JOBS)
	cd $(BUILD_REL) && cpack -G DEB

package-windows: windows-compiler
	$(CONFIGURE) -S . -B $(BUILD_WIN_REL) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF
	$(CMAKE) --build $(BUILD_WIN_REL) -j $(JOBS)
	cd $(BUILD_WIN_REL) && cpack -G ZIP

# Release builds as a user or a distribution would make them, each in its
# own folder, with warnings as errors: g++, clang++, and g++ with Debian's
# hardening flags. Each program must come without the tests' hooks, which
# nm would show among its symbols.
NM ?= nm
release-check:
	$(CONFIGURE) -S . -B $(BUILD_CHECK)-gcc -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF \
	    -DCMAKE_CXX_COMPILER=g++
	$(CMAKE) --build $(BUILD_CHECK)-gcc -j $(JOBS)
	$(CMAKE) -DNM=$(NM) -DPROGRAM=$(BUILD_CHECK)-gcc/kaldoc -P cmake/no_test_hooks.cmake
	$(CONFIGURE) -S . -B $(BUILD_CHECK)-clang -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF \
	    -DCMAKE_CXX_COMPILER=$(CLANGXX)
	$(CMAKE) --build $(BUILD_CHECK)-clang -j $(JOBS)
	$(CMAKE) -DNM=$(NM) -DPROGRAM=$(BUILD_CHECK)-clang/kaldoc -P cmake/no_test_hooks.cmake
	$(CONFIGURE) -S . -B $(BUILD_CHECK)-hardening -DCMAKE_BUILD_TYPE=Release -DKALDOC_TESTS=OFF \
	    -DCMAKE_CXX_COMPILER=g++ $(HARDENING_FLAGS)
	$(CMAKE) --build $(BUILD_CHECK)-hardening -j $(JOBS)
	$(CMAKE) -DNM=$(NM) -DPROGRAM=$(BUILD_CHECK)-hardening/kaldoc -P cmake/no_test_hooks.cmake

fuzz:
	$(CONFIGURE) -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) \
		-DKALDOC_FUZZ=ON -DKALDOC_TESTS=OFF
	$(CMAKE) --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_all
	fuzz/run $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Rewrites the committed seed inputs from the program's own conversions.
fuzz-corpus: build
	$(BUILD)/fuzz/fuzz_make_corpus fuzz/corpus

# clang-tidy with .clang-tidy, then cppcheck, over every source the build
# compiles, from its compile_commands.json. Any finding fails. cppcheck's
# useStlAlgorithm is a matter of taste (a plain loop over a record's fields
# reads better here); its readdirCalled asks for readdir_r, which glibc
# deprecates: readdir is safe with one directory stream per thread.
#
# Then both over the Windows sources, from the cross build's
# compile_commands.json (configured only, not built), clang-tidy for the
# mingw-w64 target. clang finds that target's C headers but not its C++
# ones: those are the cross compiler's own, asked of it. Without the cross
# compiler (`make windows-compiler` installs it) this part is skipped, and
# says so.
LINT_WINDOWS_SOURCES = $(wildcard src/sys/windows.cpp src/app/*_windows.cpp tests/*/*_windows.cpp)
LINT_SOURCES = $(filter-out $(LINT_WINDOWS_SOURCES),$(wildcard src/*/*.cpp tests/*.cpp tests/*/*.cpp fuzz/*.cpp \
	tools/*/*.cpp bench/*.cpp))
MINGW_CXX_INCLUDES = $(MINGW_CXX) -E -x c++ - -v </dev/null 2>&1 | \
	sed -n '/search starts here:/,/End of search list/s|^ *\(/.*/include/c++.*\)|--extra-arg=-isystem\1|p'

# Each part runs whatever another found (-k), so that one run shows every
# finding; any finding fails `make lint`.
lint:
	$(MAKE) --no-print-directory -k -j1 lint-tidy lint-cppcheck lint-windows

lint-configure:
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALDOC_TESTS=ON

lint-tidy: lint-configure
	printf '%s\n' $(LINT_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet

lint-cppcheck: lint-configure
	cppcheck --project=$(BUILD)/compile_commands.json -q -j $(JOBS) --error-exitcode=1 --inline-suppr \
		--enable=warning,style,performance,portability --library=googletest --library=posix \
		--suppress=missingIncludeSystem --suppress=useStlAlgorithm --suppress=readdirCalled

lint-windows:
	@if ! command -v $(MINGW_CXX) >/dev/null; then \
	    echo "lint: no $(MINGW_CXX): the Windows sources are not linted (make windows-compiler installs it)"; \
	    exit 0; \
	fi; \
	includes=$$($(MINGW_CXX_INCLUDES)); \
	test -n "$$includes" || { echo "lint: $(MINGW_CXX) names no C++ header folder" >&2; exit 1; }; \
	set -ex; \
	$(CONFIGURE_WIN); \
	status=0; \
	printf '%s\n' $(LINT_WINDOWS_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD_WIN) --quiet \
	    --extra-arg=--target=x86_64-w64-mingw32 $$includes || status=1; \
	cppcheck --project=$(BUILD_WIN)/compile_commands.json $(LINT_WINDOWS_SOURCES:%='--file-filter=*%') -q -j $(JOBS) \
	    --error-exitcode=1 --inline-suppr --enable=warning,style,performance,portability --platform=win64 \
	    --library=googletest --library=windows --suppress=missingIncludeSystem --suppress=useStlAlgorithm || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_WIN) $(BUILD_FUZZ) $(BUILD_REL) $(BUILD_WIN_REL) \
	    $(BUILD_CHECK)-gcc $(BUILD_CHECK)-clang $(BUILD_CHECK)-hardening $(BUILD_BENCH)
