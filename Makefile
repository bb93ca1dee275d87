# Thin wrapper over CMake. Every target installs what is missing first (scripts/install-deps.sh
# is idempotent), so a fresh Debian machine needs nothing but `make`.
BUILD_DIR    ?= build
ASAN_DIR     ?= build-asan
TSAN_DIR     ?= build-tsan
FUZZ_DIR     ?= build-fuzz
BENCH_DIR    ?= build-bench
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Debug information of the libraries and programs of `make build` (and so `make test` and `make
# demo`): line tables only, for a quicker build; LIB_DEBUG_INFO=-g gives full debug information.
LIB_DEBUG_INFO ?= -g1
# The heap (MB) GCC grows to before its first garbage collection: fewer collections, a quicker
# cold build, at most about a gigabyte more per compiler. GCC_HEAP_MB= keeps GCC's default.
GCC_HEAP_MB  ?= 1024
SOURCE_DIR   := $(CURDIR)

export CCACHE_BASEDIR := $(SOURCE_DIR)
export CCACHE_NOHASHDIR := true

CMAKE_CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test demo demo-storage bench soak check-asan check-tsan fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	$(CMAKE_CONFIGURE) -B $(BUILD_DIR) -DZINQ_LIB_DEBUG_INFO=$(LIB_DEBUG_INFO) \
		-DZINQ_GCC_HEAP_MB=$(GCC_HEAP_MB)
	@bash scripts/timed-build.sh cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The main road: custodian, node and client on 127.0.0.1 in a temporary directory. `make demo
# FILE=my.ttl` runs it on a file of one's own (Turtle, N-Triples or RDF/XML); KEEP=1 keeps the
# directory.
demo: build
	@bash scripts/demo.sh $(BUILD_DIR) $(FILE)

# The storage walk-through in one process: import, two branches, a three-way merge, a reopen.
# `make demo-storage FILE=my.ttl [SUBJECT=iri]`; KEEP=1 keeps the store.
demo-storage: build
	@bash scripts/demo-storage.sh $(BUILD_DIR) $(FILE) $(SUBJECT)

# One node for SOAK_SECONDS under readers, writers, uploads, branch and session creates,
# hostile clients, and kill -9 of the node and of the custodian; one table at the end, and a
# failure on any lost or half-visible write or a crash the driver did not cause. SOAK_ARGS
# passes settings to scripts/soak/soak.py (`--help` lists them: readers, writers, --keep, ...).
# A build directory that exists keeps its settings; a fresh one is configured as `make build`
# does. The custodian's disk is a tmpfs when the driver may mount one (root), else that fault is
# skipped and the table says so.
SOAK_SECONDS ?= 600
SOAK_ARGS    ?= --custodian-tmpfs-mb 256
soak: deps
	test -f $(BUILD_DIR)/CMakeCache.txt || $(CMAKE_CONFIGURE) -B $(BUILD_DIR) \
		-DZINQ_LIB_DEBUG_INFO=$(LIB_DEBUG_INFO) -DZINQ_GCC_HEAP_MB=$(GCC_HEAP_MB)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zinq zinq-host zinq-zivurerav \
		zinq-host-statement-client zinq-host-hostile-client
	/usr/bin/python3 scripts/soak/soak.py --seconds $(SOAK_SECONDS) \
		--zinq $(BUILD_DIR)/components/zinq-cli/zinq \
		--host $(BUILD_DIR)/components/zinq-host/zinq-host \
		--zivurerav $(BUILD_DIR)/components/zinq-zivurerav/zinq-zivurerav \
		--statement-client $(BUILD_DIR)/components/zinq-host/zinq-host-statement-client \
		--hostile-client $(BUILD_DIR)/components/zinq-host/zinq-host-hostile-client $(SOAK_ARGS)

# Release: the programs are linked without unreached sections and without their symbol tables
# (their size is what `zinq install` copies); `cmake -B build-bench -DZINQ_STRIP=OFF` once keeps
# the symbols for a profiler (the cache keeps the setting).
bench: deps
	$(CMAKE_CONFIGURE) -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DZINQ_BUILD_TESTS=OFF -DZINQ_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@bash scripts/bench.sh $(BENCH_DIR)

# ASan reports an allocation/deallocation pairing mismatch inside Asio's own aligned
# allocation (not in our code); that one check is turned off, every other one stays.
check-asan: deps
	$(CMAKE_CONFIGURE) -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZINQ_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The runtime's primitives and their stress tests, the QUIC endpoint, the task registry's
# stress, the core's worker threads, the HAMT and the storage engine (graph writes, large
# removals and commits hand work to threads), the session store, heartbeat and statement accept
# loops, the node state's registry (many opens of one workspace at once), and the benchmark's
# chunked channel writer against its consuming coroutine, under ThreadSanitizer.
check-tsan: deps
	$(CMAKE_CONFIGURE) -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DZINQ_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) \
		--target zinq-core-tests zinq-runtime-tests zinq-merge-tree-tests zinq-merge-pool-tests \
		zinq-workspaces-tests zinq-endpoint-tests zinq-task-tests zinq-bouncer-tests \
		zinq-hamt-tests zinq-storage-tests zinq-network-tests zinq-host-tests zinq-bench-tests
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -R '^((core|runtime|merge-tree|merge-pool|workspaces|endpoint|task|bouncer|hamt|storage|network)\.|host\.[A-Z]|bench\.ChannelWriterStress\.)'

# libstdc++ 12 gives clang no std::expected, so the fuzz build uses clang with libc++.
fuzz: deps
	CC=clang-16 CXX=clang++-16 CXXFLAGS=-stdlib=libc++ LDFLAGS=-stdlib=libc++ \
		$(CMAKE_CONFIGURE) -B $(FUZZ_DIR) -DZINQ_FUZZ=ON -DZINQ_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR)
