# VELMO: the two commands a user needs, and a few for developers.
#
#   make scan FILE=<path>   build what is missing, then scan <path> with the default signature base
#   make test               install missing build tools, build, run every test; then the same again
#                           with AddressSanitizer and UndefinedBehaviorSanitizer
#   make bench              build and run the benchmark programs
#   make install            install under PREFIX (default /usr/local); make package builds a .deb
#   make race               VELMO against YARA as whole processes on two real libraries
#   make eval               fetch the labelled corpus of Debian binaries (cache: build-eval/) and
#                           measure the signature catalogue on it and on /usr/bin, /usr/sbin
#   make match-race         the matcher alone against yara -C and cat on the same two libraries
#   make lmdb-race          the B-tree against LMDB (installs liblmdb-dev when missing)
#   make fuzz               build the libFuzzer harnesses with clang (FUZZ_SECONDS=60 runs each);
#                           new inputs go to build-fuzz/corpus/<name>, the seeds stay as they are
#                           (absolute paths: the SQL harness works in a scratch folder of its own)
#
# Build trees: build/ (optimised, with debug info), build-asan/ (sanitizers), build-fuzz/ (clang).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
EVAL_CACHE ?= build-eval
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?= --output-on-failure -j $(JOBS)
FUZZ_SECONDS ?= 60

PREFIX     ?= /usr/local

.PHONY: scan test deps configure build asan bench fuzz eval clean race match-race lmdb-race install package

deps:
	@./tools/install-deps.sh

# Configuring every time is cheap and picks up directories added since the last run.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON

# A scan builds only the tool and its base.
scan: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmo-scan
	@./tools/scan.sh "$(BUILD)" "$(FILE)"

test: build
	@./tools/install-deps.sh --test
	cd $(BUILD) && ctest $(CTEST_ARGS)
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELMO_WERROR=ON \
	      -DVELMO_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g1'
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_ARGS)

bench: build
	@for b in $(BUILD)/bench/velmo-bench-*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

eval: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target velmo-eval
	@./tools/eval.sh "$(BUILD)" "$(EVAL_CACHE)"

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DVELMO_LIBFUZZER=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velmo-fuzzers
	@for f in $(FUZZ_BUILD)/fuzz/velmo-fuzz-*; do case "$$f" in *-replay) continue;; esac; \
	  [ -x "$$f" ] || continue; name=$${f##*/velmo-fuzz-}; echo "== $$name"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) $(abspath $(FUZZ_BUILD))/corpus/$$name \
	        $(CURDIR)/fuzz/corpus/$$name || exit 1; \
	  done

# VELMO against YARA as whole processes on two real libraries (installs yara when missing).
race: build
	@./bench/race.sh "$(BUILD)"

# The matcher alone against yara -C and cat, on the same two libraries (installs yara when missing).
match-race: build
	@./bench/match_race.sh "$(BUILD)"

lmdb-race: build
	@./bench/lmdb_race.sh "$(BUILD)"

install: build
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --install $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
