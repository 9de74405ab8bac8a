# keyloom: `make run ARGS='...'` and `make test` work from a fresh Debian 12 machine.
BUILD := build

.PHONY: all deps build run stop test bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./scripts/local-etcd start
	./$(BUILD)/keyloom $(ARGS)

stop:
	./scripts/local-etcd stop

test: build
	./scripts/with-etcd sh -c 'ctest --test-dir $(BUILD) --output-on-failure && \
		KEYLOOM_BIN=$(CURDIR)/$(BUILD)/keyloom /usr/bin/python3 -m pytest -q tests'

bench: build
	./bench/run

clean:
	rm -rf $(BUILD)
