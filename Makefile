# Thin front end over CMake.
#   make        the program, in build/
#   make test   every test, built with AddressSanitizer and UBSan, in build-san/
#   make demo   a sample Amiga save set to DOS and back, in build/demo/
#   make install PREFIX=...   the program and its man page (default /usr/local)
#   make fuzz   every fuzz target for FUZZ_SECONDS, with clang++, in build-fuzz/
#   make lint   clang-tidy and cppcheck over the sources, from build/
BUILD     ?= build
BUILD_SAN ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
CLANGXX   ?= clang++
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE     ?= cmake
PREFIX    ?= /usr/local

.PHONY: all build test demo install fuzz fuzz-corpus lint clean

all: build

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test:
	$(CMAKE) -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DKALDOC_SANITIZE=ON
	$(CMAKE) --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

demo: build
	$(CMAKE) -DKALDOC=$(BUILD)/kaldoc -DKALDOC_DEMO=$(BUILD)/kaldoc_demo -DWORK=$(BUILD)/demo -P tools/demo/round_trip.cmake

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

fuzz:
	$(CMAKE) -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) \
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
LINT_SOURCES = $(wildcard src/*.cpp tests/*.cpp fuzz/*.cpp tools/*/*.cpp)
lint:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	printf '%s\n' $(LINT_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet
	cppcheck --project=$(BUILD)/compile_commands.json -q -j $(JOBS) --error-exitcode=1 --inline-suppr \
		--enable=warning,style,performance,portability --library=googletest --library=posix \
		--suppress=missingIncludeSystem --suppress=useStlAlgorithm --suppress=readdirCalled

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
