# Thin front end over CMake.
#   make        the program, in build/
#   make test   every test, built with AddressSanitizer and UBSan, in build-san/
#   make demo   a sample Amiga save set to DOS and back, in build/demo/
#   make install PREFIX=...   the program and its man page (default /usr/local)
BUILD     ?= build
BUILD_SAN ?= build-san
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE     ?= cmake
PREFIX    ?= /usr/local

.PHONY: all build test demo install clean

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

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
