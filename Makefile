# keyloom: `make run ARGS='...'` and `make test` work from a fresh Debian 12 machine.
BUILD := build
STATIC_BUILD := build-static
SANITIZE_BUILD := build-sanitize
FUZZ_BUILD := build-fuzz
FUZZERS := fuzz_reader fuzz_writer fuzz_flags fuzz_range_decoder

.PHONY: all deps build programs static build-sanitize build-fuzz run stop check test test-sanitize fuzz fuzz-smoke bench clean install deb image

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

# keyloom as Debian packages it: linked to the system's shared libraries, position-independent,
# with Debian's hardening flags. `make install` and `make deb` ship this one. Everything: the two
# programs and the unit tests.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

# Only the two programs of $(BUILD), not the unit tests: what `make run`, `make bench`,
# `make install` and `make deb` need, in a fraction of the time of the whole build.
programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target keyloom keyloom-sync

# keyloom as one file that needs only libc (-DKEYLOOM_STATIC=ON), for hosts without
# the libraries; it does not get their security updates. Only the program is built.
$(STATIC_BUILD)/build.ninja:
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DKEYLOOM_STATIC=ON -DBUILD_TESTING=OFF

static: deps $(STATIC_BUILD)/build.ninja
	cmake --build $(STATIC_BUILD) --target keyloom
	@echo $(STATIC_BUILD)/keyloom

# The same code built with AddressSanitizer and UndefinedBehaviorSanitizer.
$(SANITIZE_BUILD)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKEYLOOM_SANITIZE=ON

build-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD)

# The libFuzzer harnesses, built by clang.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKEYLOOM_FUZZ=ON

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target $(FUZZERS)

run: programs
	./scripts/local-etcd start
	./$(BUILD)/keyloom $(ARGS)

stop:
	./scripts/local-etcd stop

# The quick tier for day-to-day work: unit and black-box tests on the normal build only, less the
# three-member cluster's fault scenarios (tests/test_cluster.py, half the time of the black-box
# tests: they wait for elections and restarts, and tests/test_cluster_faults.py, members in network
# namespaces, frozen or cut off). `make test` runs those too.
check: build
	./scripts/with-etcd ./scripts/run-tests $(BUILD) --ignore=tests/test_cluster.py --ignore=tests/test_cluster_faults.py

# Every test, as CI runs it: unit and black-box tests on the normal build, the same again under
# the sanitizers, and a short pass of each fuzzer over its saved inputs.
test: build build-sanitize build-fuzz
	./scripts/with-etcd ./scripts/run-tests $(BUILD)
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory fuzz-smoke

test-sanitize: build-sanitize
	./scripts/with-etcd ./scripts/run-tests $(SANITIZE_BUILD)

fuzz-smoke: build-fuzz
	@for h in $(FUZZERS); do \
	  inputs=$$(find fuzz/corpus/$$h tests/fuzz-regressions/$$h -type f 2>/dev/null | sort); \
	  log=$(FUZZ_BUILD)/fuzz-smoke-$$h.log; \
	  echo "fuzz-smoke: $$h over $$(echo "$$inputs" | wc -l) saved inputs"; \
	  ./$(FUZZ_BUILD)/fuzz/$$h -timeout=60 -rss_limit_mb=4096 $$inputs >$$log 2>&1 \
	    || { tail -n 60 $$log; echo "fuzz-smoke: $$h failed, full output in $$log"; exit 1; }; \
	done

fuzz: build-fuzz
	@failed=; for h in $(FUZZERS); do \
	  work=$(FUZZ_BUILD)/fuzz-corpus/$$h; found=$(FUZZ_BUILD)/fuzz-findings/$$h; \
	  mkdir -p $$work $$found; cp fuzz/corpus/$$h/* $$work/; \
	  extra=; [ -d tests/fuzz-regressions/$$h ] && extra=tests/fuzz-regressions/$$h; \
	  dict=; [ -f fuzz/$$h.dict ] && dict=-dict=fuzz/$$h.dict; \
	  echo "fuzz: $$h for $(or $(FUZZ_SECONDS),60) s; crashes and hangs go to $$found/"; \
	  ./$(FUZZ_BUILD)/fuzz/$$h -max_total_time=$(or $(FUZZ_SECONDS),60) -timeout=25 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$$found/ $$dict $$work $$extra \
	    >$$found/last-run.log 2>&1 || failed="$$failed $$h"; \
	  grep -E '^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' $$found/last-run.log || true; \
	done; \
	if [ -n "$$failed" ]; then \
	  echo "fuzz: findings from$$failed; see $(FUZZ_BUILD)/fuzz-findings/<harness>/ (inputs and last-run.log)"; exit 1; \
	fi

bench: programs
	./bench/run

# Installs bin/keyloom, the manual page and the documentation under $(PREFIX).
PREFIX ?= /usr/local
install: programs
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package of $(BUILD), written into $(BUILD); prints its path.
deb: programs
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(BUILD) >$(BUILD)/cpack.log 2>&1 || { cat $(BUILD)/cpack.log >&2; exit 1; }
	@sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' $(BUILD)/cpack.log

# keyloom-sync's OCI image (Containerfile): Debian 12 slim and the package of `make deb`, built by
# buildah (scripts/build-image: the base is pulled, or made with mmdebstrap where it cannot be);
# prints the image's reference, localhost/keyloom:<version>, on its last line.
image: deb
	@./scripts/build-image "$$(sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' $(BUILD)/cpack.log)"

clean:
	rm -rf $(BUILD) $(STATIC_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
