# The two commands a newcomer runs: `make run` and `make test`.
BUILD   ?= build
ASAN    ?= build-asan
TSAN    ?= build-tsan
PYTHON  ?= /usr/bin/python3
CONFIG  ?= conf/default.json
JOBS    ?= $(shell nproc)

.PHONY: all deps build run test unit e2e sanitize bench fuzz soak clean

all: build

deps:
	@scripts/install-deps

# configure(DIR, EXTRA CMAKE ARGS)
define configure
	@test -f $(1)/build.ninja || cmake -S . -B $(1) -G Ninja $(2) >/dev/null
endef

build: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-dev $(BUILD)/mailnotify $(CONFIG)

unit: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

e2e: build
	@MAILNOTIFY_BIN=$(abspath $(BUILD))/mailnotify scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300
	@MAILNOTIFY_BIN=$(abspath $(BUILD))/mailnotify scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN)
