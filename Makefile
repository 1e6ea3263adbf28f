# The two commands a newcomer runs: `make run` and `make test`.
#
#   make build     Release build in build/
#   make run       the service with conf/default.json and a local SMTP sink
#   make test      unit and end-to-end tests: Release, ASan+UBSan, TSan, and a
#                  short fuzzing run of every fuzz target; ends with pytest's
#                  summary line
#   make unit | e2e                    one part of it, Release only
#   make fuzz FUZZ_SECONDS=600         every fuzz target for that long, in parallel
#   make bench [BENCH_ARGS="--runs 5"]  the benchmark table (bench/README.md)
#   make bench BENCH_BEFORE="REV ..."  also each revision's service, built from
#                                      git into build-bench-before/, in turns
#                                      with today's: mails/s and CPU per mail
#   make bench-relay [BENCH_RELAY_ARGS="--only latency"]  relays 10 ms away
#   make bench-rate [BENCH_RATE_ARGS="--accounts 200000"]  RSS with a million
#                                      mails, each naming its own relay account
#   make soak SOAK_SECONDS=600         mixed load, then leak and health checks
#   make soak-throttle SOAK_SECONDS=600  a relay refusing a few per cent, retries on
#   make faults                        SMTP-side fault injection with smtp-sink
#   make rolling [ROLLING_ROUNDS=3 ROLLING_SECONDS=40]
#                                      replicas behind nginx restarted under load;
#                                      then with Idempotency-Key and retries,
#                                      drained and killed
#   make deb                           the Debian package, in build/
#   make system-test                   that package under systemd in a booted
#                                      Debian 12 container (root; part of make test)
SHELL   := /bin/bash
BUILD   ?= build
ASAN    ?= build-asan
TSAN    ?= build-tsan
FUZZ    ?= build-fuzz
BENCHB  ?= build-bench
BENCH_BEFORE ?=
PYTHON  ?= /usr/bin/python3
CONFIG  ?= conf/default.json
JOBS    ?= $(shell nproc)

# Unit tests whose code runs on several threads: these also run under TSan
# (paths under tests/unit, without _test.cpp).
TSAN_TESTS ?= log http tls smtp mail/mail mail/handler api metrics oauth2 redis mail/limits/limits mail/idempotency/memory_store memory dkim sqlite mail/queue/queue
FUZZ_TARGETS ?= json http_request smtp_reply idempotency_key token_reply token_url redis_url compose attachment_base64
FUZZ_SMOKE_SECONDS ?= 8
FUZZ_SECONDS ?= 600
SOAK_SECONDS ?= 600
ROLLING_ROUNDS ?= 3
ROLLING_SECONDS ?= 40

.PHONY: all deps build run test unit e2e asan tsan fuzz-build fuzz-smoke fuzz \
        bench-build bench bench-relay bench-alloc bench-rate soak soak-throttle rolling faults deb system-test clean

all: build

deps:
	@scripts/install-deps

# configure(DIR, EXTRA CMAKE ARGS): once per folder, so nothing is rebuilt
# needlessly and Boost is compiled once per folder.
define configure
	@test -f $(1)/build.ninja || cmake -S . -B $(1) -G Ninja $(2) >/dev/null
endef

# ctest_quiet(DIR): the folder's unit tests; only the summary is printed,
# unless a test fails, when the whole log is.
define ctest_quiet
	@ctest --test-dir $(1) -j $(JOBS) --timeout 300 --output-on-failure >$(1)/ctest.log 2>&1 \
	  || { cat $(1)/ctest.log; exit 1; }
	@grep -E 'tests passed|tests failed' $(1)/ctest.log | sed 's|^|$(1): |'
endef

# build_quiet(DIR, CMAKE BUILD ARGS): the compiler's output goes to
# DIR/build.log; it is printed whole when the build fails, else counted.
define build_quiet
	@cmake --build $(1) -j $(JOBS) $(2) -- --quiet >$(1)/build.log 2>&1 || { cat $(1)/build.log; exit 1; }
	@n=$$(grep -c 'warning:' $(1)/build.log); echo "$(1): built$$( [ $$n -eq 0 ] || echo ", $$n compiler warnings in $(1)/build.log")"
endef

build: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	$(call build_quiet,$(BUILD))

# Only the service binary: a first run need not wait for the tests' build.
run: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	$(call build_quiet,$(BUILD),--target mailnotify)
	@scripts/run-dev $(BUILD)/mailnotify $(CONFIG)

# The package of the Release build: mailnotify_VERSION_ARCH.deb in $(BUILD).
deb: build
	@cd $(BUILD) && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(BUILD)/mailnotify_*.deb | sed 's|^|deb: |'

# The package installed, started, upgraded and purged under systemd in a
# booted Debian 12 container (tests/system/run). The container's tree is
# cached in $(BUILD)/system-test, so a second run takes seconds.
system-test: deb
	@tests/system/run $(BUILD) $$(ls -t $(BUILD)/mailnotify_*.deb | head -n 1)

unit: build
	$(call ctest_quiet,$(BUILD))

e2e: build
	@MAILNOTIFY_BIN=$(abspath $(BUILD))/mailnotify scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

# Sanitizer builds: -O1, with assertions on.
SAN_TYPE = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"

# ASan + UBSan: every unit test, then the end-to-end tests against the
# instrumented binary. The service's sanitizer reports go to files (its
# standard error stream stays what the tests read); any report fails the run.
ASAN_REPORTS = $(abspath $(ASAN))/reports
asan: deps
	$(call configure,$(ASAN),$(SAN_TYPE) -DMN_SANITIZE=address)
	$(call build_quiet,$(ASAN))
	$(call ctest_quiet,$(ASAN))
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@set -o pipefail; ASAN_OPTIONS=log_path=$(ASAN_REPORTS)/asan:detect_leaks=0 \
	  UBSAN_OPTIONS=log_path=$(ASAN_REPORTS)/ubsan:print_stacktrace=1 \
	  MAILNOTIFY_BIN=$(abspath $(ASAN))/mailnotify \
	  scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e | sed 's|^|$(ASAN) e2e: |'
	@if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "sanitizer reports from the service"; exit 1; fi

# TSan: the unit tests that run code on several threads.
TSAN_BUILT = $(foreach t,$(TSAN_TESTS),$(if $(wildcard tests/unit/$(t)_test.cpp),$(notdir $(t))))
tsan: deps
	$(call configure,$(TSAN),$(SAN_TYPE) -DMN_SANITIZE=thread)
	$(call build_quiet,$(TSAN),--target $(TSAN_BUILT:%=%_test))
	@for t in $(TSAN_BUILT); do \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    $(TSAN)/tests/unit/$${t}_test --gtest_brief=1 >$(TSAN)/$$t.log 2>&1 \
	    || { cat $(TSAN)/$$t.log; echo "$(TSAN): $${t}_test failed"; exit 1; }; \
	  echo "$(TSAN): $${t}_test: $$(grep -E '^\[  PASSED  \]' $(TSAN)/$$t.log)"; \
	done

# Fuzz targets: clang with libFuzzer, ASan and UBSan over the whole tree
# (without UBSan's "function" check, which clang 14 cannot emit for coroutines).
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -gline-tables-only
fuzz-build: deps
	$(call configure,$(FUZZ),-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_CXX_COMPILER=clang++-14 \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" -DMN_TESTS=OFF -DMN_FUZZ=ON)
	$(call build_quiet,$(FUZZ),--target $(FUZZ_TARGETS:%=%_fuzz))

# fuzz_run(TARGET, SECONDS): from the seed corpus (which every run replays
# first, so a crash once found stays a regression test) plus what earlier
# runs found in $(FUZZ)/corpus; crashes go to $(FUZZ)/crashes.
define fuzz_run
mkdir -p $(FUZZ)/corpus/$(1) $(FUZZ)/crashes && \
  $(FUZZ)/tests/fuzz/$(1)_fuzz -max_total_time=$(2) -timeout=25 -print_final_stats=1 \
    -artifact_prefix=$(FUZZ)/crashes/$(1)- $(FUZZ)/corpus/$(1) tests/fuzz/corpus/$(1) \
    >$(FUZZ)/$(1)-$(2)s.log 2>&1 \
  || { tail -60 $(FUZZ)/$(1)-$(2)s.log; echo "fuzz $(1): failed"; exit 1; }; \
  echo "fuzz $(1): $$(grep -aoE 'Done [0-9]+ runs in [0-9]+ second' $(FUZZ)/$(1)-$(2)s.log)s, $$(ls $(FUZZ)/corpus/$(1) | wc -l) inputs in corpus"
endef

fuzz-smoke: fuzz-build
	@$(foreach t,$(FUZZ_TARGETS),$(call fuzz_run,$(t),$(FUZZ_SMOKE_SECONDS)) && ) true

fuzz: fuzz-build
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  ( $(call fuzz_run,$${t},$(FUZZ_SECONDS)) ) & pids="$$pids $$!"; \
	done; rc=0; for p in $$pids; do wait $$p || rc=1; done; exit $$rc

# Release unit tests, the sanitizer runs, the fuzzing and the system test
# come first; the Release end-to-end run comes last, so the last line is
# pytest's summary.
test: build
	$(call ctest_quiet,$(BUILD))
	@$(MAKE) --no-print-directory -j1 asan tsan fuzz-smoke system-test
	@MAILNOTIFY_BIN=$(abspath $(BUILD))/mailnotify scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

bench-build: deps
	@scripts/install-deps bench
	$(call configure,$(BENCHB),-DCMAKE_BUILD_TYPE=Release -DMN_BENCH=ON -DMN_TESTS=OFF)
	$(call build_quiet,$(BENCHB))

# Each revision of BENCH_BEFORE is built once into its own folder, named by
# its commit, and its service runs beside today's in the same table.
bench: bench-build
	@before=""; for rev in $(BENCH_BEFORE); do \
	  dir=$(BENCHB)-before/$$(git rev-parse --short=12 "$$rev^{commit}") || exit 1; \
	  JOBS=$(JOBS) bench/build-rev "$$rev" "$$dir" || exit 1; \
	  before="$$before --before $$rev=$$dir/build/mailnotify"; \
	done; scripts/in-netns $(PYTHON) bench/run.py $(BENCHB) $$before $(BENCH_ARGS)

bench-relay: bench-build
	@scripts/in-netns $(PYTHON) bench/relay_bench.py $(BENCHB) $(BENCH_RELAY_ARGS)

soak: bench-build
	@cd bench && $(PYTHON) -m pytest -q -p no:cacheprovider test_leak.py
	@scripts/in-netns $(PYTHON) bench/soak.py --build $(BENCHB) --seconds $(SOAK_SECONDS)

soak-throttle: bench-build
	@scripts/in-netns $(PYTHON) bench/throttle_soak.py --build $(BENCHB) --seconds $(SOAK_SECONDS)

bench-alloc: bench-build
	@scripts/in-netns $(PYTHON) bench/allocators.py --build $(BENCHB) $(BENCH_ALLOC_ARGS)

# Only the service is run: the Release build is enough.
bench-rate: build
	@scripts/in-netns $(PYTHON) bench/rate_accounts.py --build $(BUILD) $(BENCH_RATE_ARGS)

rolling: bench-build
	@scripts/in-netns $(PYTHON) bench/rolling.py --build $(BENCHB) --rounds $(ROLLING_ROUNDS) --seconds $(ROLLING_SECONDS)
	@scripts/in-netns $(PYTHON) bench/rolling.py --build $(BENCHB) --rounds $(ROLLING_ROUNDS) --seconds $(ROLLING_SECONDS) --retries
	@scripts/in-netns $(PYTHON) bench/rolling.py --build $(BENCHB) --rounds $(ROLLING_ROUNDS) --seconds $(ROLLING_SECONDS) --retries --kill

faults: bench-build
	@MAILNOTIFY_BIN=$(abspath $(BENCHB))/mailnotify scripts/in-netns $(PYTHON) -m pytest -q -p no:cacheprovider bench/faults

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ) $(BENCHB) $(BENCHB)-before
