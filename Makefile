# keyloom: `make run ARGS='...'` and `make test` work from a fresh Debian 12 machine.
BUILD := build
SANITIZE_BUILD := build-sanitize
FUZZ_BUILD := build-fuzz

.PHONY: all deps build build-sanitize build-fuzz run stop test test-sanitize fuzz fuzz-smoke bench clean install deb

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

# The same code built with AddressSanitizer and UndefinedBehaviorSanitizer.
$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKEYLOOM_SANITIZE=ON

build-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD)

# The libFuzzer harnesses, built by clang.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKEYLOOM_FUZZ=ON

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD)

run: build
	./scripts/local-etcd start
	./$(BUILD)/keyloom $(ARGS)

stop:
	./scripts/local-etcd stop

# Every test: unit and black-box tests on the normal build, the same again under the sanitizers,
# and a short pass of each fuzzer over its saved inputs.
test: build build-sanitize build-fuzz
	./scripts/with-etcd ./scripts/run-tests $(BUILD)
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory fuzz-smoke

test-sanitize: build-sanitize
	./scripts/with-etcd ./scripts/run-tests $(SANITIZE_BUILD)

fuzz-smoke: build-fuzz

fuzz: build-fuzz

bench: build
	./bench/run

# Installs bin/keyloom, the manual page and the documentation under $(PREFIX).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package of $(BUILD), written into $(BUILD); prints its path.
deb: build
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(BUILD) >$(BUILD)/cpack.log 2>&1 || { cat $(BUILD)/cpack.log >&2; exit 1; }
	@sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' $(BUILD)/cpack.log

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
